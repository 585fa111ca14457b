// pread or pwrite of bs blocks in a loop for a fixed time, one thread per
// file, each with its own fd and buffer: what kiv's psync engine does.
#include <pthread.h>

#include "raw_common.h"

struct worker {
  const struct raw_args* args;
  const char* file;
  uint64_t seed;
  struct raw_result res;
};

// The clock is read once per this many I/Os: a small share of even the
// shortest cached read.
#define CHECK_EVERY 32

static void* run(void* arg) {
  struct worker* w = arg;
  const struct raw_args* a = w->args;
  int fd = raw_open(a, w->file);
  char* buf = raw_alloc_buffers(a, 1);
  struct raw_offsets offs;
  raw_offsets_init(&offs, a, w->seed);

  const uint64_t start = raw_now_ns();
  const uint64_t end = start + (uint64_t)(a->runtime * 1e9);
  uint64_t now = start, ios = 0;
  for (;;) {
    for (int i = 0; i < CHECK_EVERY; i++) {
      uint64_t off = raw_next_offset(&offs);
      ssize_t r = a->write ? pwrite(fd, buf, a->bs, (off_t)off) : pread(fd, buf, a->bs, (off_t)off);
      if (r != (ssize_t)a->bs)
        raw_io_error(a->write ? "pwrite" : "pread", r < 0 ? -errno : r, a->bs);
    }
    ios += CHECK_EVERY;
    now = raw_now_ns();
    if (now >= end) break;
  }
  w->res.ios = ios;
  w->res.bytes = ios * a->bs;
  w->res.nsec = now - start;
  close(fd);
  free(buf);
  return NULL;
}

int main(int argc, char** argv) {
  struct raw_args a;
  raw_parse_args(argc, argv, &a);
  struct worker w[RAW_MAX_FILES];
  pthread_t tid[RAW_MAX_FILES];
  uint64_t seed = raw_now_ns();
  for (int i = 0; i < a.nr_files; i++) {
    w[i].args = &a;
    w[i].file = a.files[i];
    w[i].seed = seed + (uint64_t)i * 0x9e3779b97f4a7c15ULL;
    if (a.nr_files == 1) {
      run(&w[0]);
    } else if (pthread_create(&tid[i], NULL, run, &w[i])) {
      fprintf(stderr, "pthread_create failed\n");
      return 1;
    }
  }
  if (a.nr_files > 1)
    for (int i = 0; i < a.nr_files; i++) pthread_join(tid[i], NULL);
  struct raw_result r[RAW_MAX_FILES];
  for (int i = 0; i < a.nr_files; i++) r[i] = w[i].res;
  raw_report(r, a.nr_files);
  return 0;
}

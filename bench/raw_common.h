// What every raw loop shares: the command line, the offset generator, the
// clock and the result line. The raw loops do only the I/O, so that kiv's
// figure for the same I/O can be held against them. Nothing here is shared
// between threads: raw_psync gives each thread its own offsets and buffer.
#ifndef KIV_BENCH_RAW_COMMON_H
#define KIV_BENCH_RAW_COMMON_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define RAW_MAX_FILES 64

struct raw_args {
  const char* files[RAW_MAX_FILES];
  int nr_files;
  int random;     // uniform aligned offsets, else sequential from 0, wrapping
  int write;      // pwrite, else pread
  int direct;     // O_DIRECT
  uint64_t bs;    // bytes per I/O
  uint64_t size;  // bytes of each file the offsets cover
  double runtime;
  unsigned int depth;
  int single;  // raw_uring: one I/O per submit call, as kiv's default batch of 1
};

// The result of one file's loop.
struct raw_result {
  uint64_t ios;
  uint64_t bytes;
  uint64_t nsec;
};

static inline uint64_t raw_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

// splitmix64: cheap, and every output bit is well mixed.
static inline uint64_t raw_rand(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Offsets of one file: uniform over its blocks, or sequential with a wrap at
// the end, always a multiple of bs.
struct raw_offsets {
  uint64_t state;
  uint64_t nr_blocks;
  uint64_t bs;
  uint64_t next;
  int random;
};

static inline void raw_offsets_init(struct raw_offsets* o, const struct raw_args* a,
                                    uint64_t seed) {
  o->state = seed;
  o->bs = a->bs;
  o->nr_blocks = a->size / a->bs;
  o->next = 0;
  o->random = a->random;
}

static inline uint64_t raw_next_offset(struct raw_offsets* o) {
  uint64_t b;
  if (o->random) {
    b = (uint64_t)(((unsigned __int128)raw_rand(&o->state) * o->nr_blocks) >> 64);
  } else {
    b = o->next++;
    if (o->next == o->nr_blocks) o->next = 0;
  }
  return b * o->bs;
}

static inline uint64_t raw_parse_size(const char* s) {
  char* end;
  uint64_t v = strtoull(s, &end, 10);
  switch (*end) {
    case 'k':
    case 'K':
      return v << 10;
    case 'm':
    case 'M':
      return v << 20;
    case 'g':
    case 'G':
      return v << 30;
    default:
      return v;
  }
}

static inline void raw_usage(const char* prog) {
  fprintf(
      stderr,
      "usage: %s -f FILE [-f FILE ...] -b BS -s SIZE -t SECONDS [-r] [-w] [-d] [-q DEPTH] [-S]\n"
      "  -r random offsets (else sequential)  -w write (else read)  -d O_DIRECT\n"
      "  -S one I/O per submit call (io_uring)\n",
      prog);
  exit(2);
}

static inline void raw_parse_args(int argc, char** argv, struct raw_args* a) {
  memset(a, 0, sizeof(*a));
  a->depth = 1;
  int c;
  while ((c = getopt(argc, argv, "f:b:s:t:q:rwdS")) != -1) {
    switch (c) {
      case 'f':
        if (a->nr_files == RAW_MAX_FILES) raw_usage(argv[0]);
        a->files[a->nr_files++] = optarg;
        break;
      case 'b':
        a->bs = raw_parse_size(optarg);
        break;
      case 's':
        a->size = raw_parse_size(optarg);
        break;
      case 't':
        a->runtime = atof(optarg);
        break;
      case 'q':
        a->depth = (unsigned int)atoi(optarg);
        break;
      case 'r':
        a->random = 1;
        break;
      case 'w':
        a->write = 1;
        break;
      case 'd':
        a->direct = 1;
        break;
      case 'S':
        a->single = 1;
        break;
      default:
        raw_usage(argv[0]);
    }
  }
  if (!a->nr_files || !a->bs || a->size < a->bs || a->runtime <= 0 || !a->depth) raw_usage(argv[0]);
}

static inline int raw_open(const struct raw_args* a, const char* file) {
  int flags = (a->write ? O_WRONLY : O_RDONLY) | (a->direct ? O_DIRECT : 0);
  int fd = open(file, flags);
  if (fd < 0) {
    fprintf(stderr, "open %s: %s\n", file, strerror(errno));
    exit(1);
  }
  return fd;
}

// depth buffers of bs bytes, page aligned for O_DIRECT, with random contents
// so that writes carry data like kiv's do.
static inline char* raw_alloc_buffers(const struct raw_args* a, unsigned int depth) {
  void* p;
  size_t len = (size_t)a->bs * depth;
  if (posix_memalign(&p, 4096, len)) {
    fprintf(stderr, "out of memory\n");
    exit(1);
  }
  uint64_t s = 0x1234;
  for (size_t i = 0; i + 8 <= len; i += 8) {
    uint64_t r = raw_rand(&s);
    memcpy((char*)p + i, &r, 8);
  }
  return (char*)p;
}

// The line the bench runner reads: the sum of the files' rates, each over its
// own time, as kiv sums its jobs.
static inline void raw_report(const struct raw_result* r, int n) {
  double iops = 0, bw = 0;
  uint64_t ios = 0;
  for (int i = 0; i < n; i++) {
    double sec = (double)r[i].nsec / 1e9;
    iops += (double)r[i].ios / sec;
    bw += (double)r[i].bytes / sec;
    ios += r[i].ios;
  }
  printf("iops=%.1f bw=%.1f ios=%llu\n", iops, bw, (unsigned long long)ios);
}

static inline void raw_io_error(const char* what, long long ret, uint64_t want) {
  if (ret < 0)
    fprintf(stderr, "%s: %s\n", what, strerror((int)-ret));
  else
    fprintf(stderr, "%s: short transfer %lld of %llu\n", what, ret, (unsigned long long)want);
  exit(1);
}

#endif

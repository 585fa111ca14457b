// io_uring reads or writes at a fixed depth with liburing: every reaped
// completion is replaced at once, and all replacements go in one submit, so
// depth units are always in flight; with -S each replacement is submitted by
// itself, one io_uring_enter per I/O as kiv does at its default
// iodepth_batch_submit=1. No polling, no registered files or buffers: the
// plain ring kiv's io_uring engine uses by default.
#include <liburing.h>

#include "raw_common.h"

// Prepares the next I/O into buffer slot i.
static void queue_one(struct io_uring* ring, const struct raw_args* a, int fd, char* bufs,
                      struct raw_offsets* offs, unsigned int i) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(ring);
  char* buf = bufs + (size_t)i * a->bs;
  uint64_t off = raw_next_offset(offs);
  if (a->write)
    io_uring_prep_write(sqe, fd, buf, (unsigned)a->bs, off);
  else
    io_uring_prep_read(sqe, fd, buf, (unsigned)a->bs, off);
  io_uring_sqe_set_data64(sqe, i);
}

int main(int argc, char** argv) {
  struct raw_args a;
  raw_parse_args(argc, argv, &a);
  const unsigned int depth = a.depth;
  int fd = raw_open(&a, a.files[0]);
  char* bufs = raw_alloc_buffers(&a, depth);
  struct raw_offsets offs;
  raw_offsets_init(&offs, &a, raw_now_ns());

  struct io_uring ring;
  int ret = io_uring_queue_init(depth, &ring, 0);
  if (ret) raw_io_error("io_uring_queue_init", ret, 0);

  unsigned int* done = malloc(depth * sizeof(*done));
  if (!done) raw_io_error("malloc", -ENOMEM, 0);
  const uint64_t start = raw_now_ns();
  const uint64_t end = start + (uint64_t)(a.runtime * 1e9);
  uint64_t now = start, ios = 0;
  unsigned int inflight = 0;
  for (unsigned int i = 0; i < depth; i++) {
    queue_one(&ring, &a, fd, bufs, &offs, i);
    if (a.single || i + 1 == depth) {
      ret = io_uring_submit(&ring);
      if (ret < 0) raw_io_error("io_uring_submit", ret, 0);
    }
  }
  inflight = depth;

  int stop = 0;
  while (inflight) {
    struct io_uring_cqe* cqe;
    ret = io_uring_wait_cqe(&ring, &cqe);
    if (ret) raw_io_error("io_uring_wait_cqe", ret, 0);
    unsigned int head, seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      if (cqe->res != (int)a.bs) raw_io_error("io_uring cqe", cqe->res, a.bs);
      done[seen++] = (unsigned int)io_uring_cqe_get_data64(cqe);
    }
    io_uring_cq_advance(&ring, seen);
    inflight -= seen;
    if (stop) continue;
    ios += seen;
    // One clock read per batch; a batch is at most depth completions.
    now = raw_now_ns();
    if (now >= end) {
      // Over: what is still in flight is reaped but not counted.
      stop = 1;
      continue;
    }
    for (unsigned int k = 0; k < seen; k++) {
      queue_one(&ring, &a, fd, bufs, &offs, done[k]);
      if (a.single || k + 1 == seen) {
        ret = io_uring_submit(&ring);
        if (ret < 0) raw_io_error("io_uring_submit", ret, 0);
      }
    }
    inflight += seen;
  }
  free(done);
  io_uring_queue_exit(&ring);

  struct raw_result r = {ios, ios * a.bs, now - start};
  raw_report(&r, 1);
  close(fd);
  free(bufs);
  return 0;
}

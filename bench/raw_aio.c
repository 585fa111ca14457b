// Linux native AIO (libaio) at a fixed depth: completions are reaped one at
// a time and each is replaced at once, so depth units are always in flight.
// Reaping every completion there is and resubmitting them together made the
// virtio disk of the CI machine about a quarter slower: the device does best
// with a steady stream. Meant for O_DIRECT, where libaio is asynchronous.
#include <libaio.h>

#include "raw_common.h"

int main(int argc, char** argv) {
  struct raw_args a;
  raw_parse_args(argc, argv, &a);
  const unsigned int depth = a.depth;
  int fd = raw_open(&a, a.files[0]);
  char* bufs = raw_alloc_buffers(&a, depth);
  struct raw_offsets offs;
  raw_offsets_init(&offs, &a, raw_now_ns());

  io_context_t ctx = 0;
  int ret = io_setup((int)depth, &ctx);
  if (ret) raw_io_error("io_setup", ret, 0);
  struct iocb* iocbs = calloc(depth, sizeof(*iocbs));
  struct iocb** batch = calloc(depth, sizeof(*batch));
  struct io_event* events = calloc(depth, sizeof(*events));
  if (!iocbs || !batch || !events) raw_io_error("calloc", -ENOMEM, 0);

  const uint64_t start = raw_now_ns();
  const uint64_t end = start + (uint64_t)(a.runtime * 1e9);
  uint64_t now = start, ios = 0;
  for (unsigned int i = 0; i < depth; i++) {
    char* buf = bufs + (size_t)i * a.bs;
    if (a.write)
      io_prep_pwrite(&iocbs[i], fd, buf, a.bs, (long long)raw_next_offset(&offs));
    else
      io_prep_pread(&iocbs[i], fd, buf, a.bs, (long long)raw_next_offset(&offs));
    batch[i] = &iocbs[i];
  }
  ret = io_submit(ctx, (long)depth, batch);
  if (ret != (int)depth) raw_io_error("io_submit", ret < 0 ? ret : -EAGAIN, 0);
  unsigned int inflight = depth;

  int stop = 0;
  while (inflight) {
    ret = io_getevents(ctx, 1, 1, events, NULL);
    if (ret < 0) raw_io_error("io_getevents", ret, 0);
    const unsigned int seen = (unsigned int)ret;
    inflight -= seen;
    for (unsigned int k = 0; k < seen; k++)
      if (events[k].res != a.bs) raw_io_error("aio event", (long long)events[k].res, a.bs);
    if (stop) continue;
    ios += seen;
    now = raw_now_ns();
    if (now >= end) {
      // Over: what is still in flight is reaped but not counted.
      stop = 1;
      continue;
    }
    for (unsigned int k = 0; k < seen; k++) {
      struct iocb* cb = events[k].obj;
      cb->u.c.offset = (long long)raw_next_offset(&offs);
      batch[k] = cb;
    }
    ret = io_submit(ctx, (long)seen, batch);
    if (ret != (int)seen) raw_io_error("io_submit", ret < 0 ? ret : -EAGAIN, 0);
    inflight += seen;
  }
  io_destroy(ctx);

  struct raw_result r = {ios, ios * a.bs, now - start};
  raw_report(&r, 1);
  close(fd);
  free(bufs);
  free(iocbs);
  free(batch);
  free(events);
  return 0;
}

// The null engine: moves no data. At depth 1 every unit completes in queue();
// deeper, units collect until commit and are all reaped by the next getevents.
#include <cstdlib>

#include "engines/ioengines.h"
#include "exec/thread_data.h"
#include "io/io_u.h"

namespace {

struct null_data {
  io_u** io_us;
  int queued;  // accepted, not yet committed
  int events;  // committed, not yet reaped
};

null_data* nd_of(thread_data* td) { return static_cast<null_data*>(td->io_ops_data); }

int null_init(thread_data* td) {
  null_data* nd = static_cast<null_data*>(calloc(1, sizeof(null_data)));
  if (!nd) return 1;
  if (td->o.iodepth > 1) {
    nd->io_us = static_cast<io_u**>(calloc(td->o.iodepth, sizeof(io_u*)));
    if (!nd->io_us) {
      free(nd);
      return 1;
    }
  }
  td->io_ops_data = nd;
  return 0;
}

void null_cleanup(thread_data* td) {
  null_data* nd = nd_of(td);
  if (nd) {
    free(nd->io_us);
    free(nd);
  }
  td->io_ops_data = nullptr;
}

kiv_q_status null_queue(thread_data* td, io_u* u) {
  null_data* nd = nd_of(td);
  if (!nd->io_us) return KIV_Q_COMPLETED;
  if (nd->events) return KIV_Q_BUSY;
  nd->io_us[nd->queued++] = u;
  return KIV_Q_QUEUED;
}

int null_commit(thread_data* td) {
  null_data* nd = nd_of(td);
  if (!nd->events) {
    nd->events = nd->queued;
    nd->queued = 0;
  }
  return 0;
}

int null_getevents(thread_data* td, unsigned int, unsigned int, const timespec*) {
  null_data* nd = nd_of(td);
  int ret = nd->events;
  nd->events = 0;
  return ret;
}

io_u* null_event(thread_data* td, int event) { return nd_of(td)->io_us[event]; }

}  // namespace

extern const ioengine_ops ioengine_null;
const ioengine_ops ioengine_null = {
    .name = "null",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_DISKLESSIO | KIV_FAKEIO,
    .init = null_init,
    .queue = null_queue,
    .commit = null_commit,
    .getevents = null_getevents,
    .event = null_event,
    .cleanup = null_cleanup,
};

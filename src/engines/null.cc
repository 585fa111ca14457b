// The null engine: moves no data, so a run measures kiv's own overhead. At
// depth 1 every unit completes in queue(); deeper, units collect until
// commit and the whole batch is reaped by the next getevents.
#include <cerrno>
#include <cstdlib>

#include "engines/ioengines.h"
#include "io/io_u.h"
#include "job/thread_data.h"
#include "os/gettime.h"

namespace {

struct null_data {
  io_u** io_us;         // iodepth slots, only when iodepth > 1
  unsigned int queued;  // accepted since the last commit
  unsigned int events;  // committed, not yet reaped
};

null_data* nd_of(thread_data* td) { return static_cast<null_data*>(td->io_ops_data); }

int null_init(thread_data* td) {
  auto* nd = static_cast<null_data*>(calloc(1, sizeof(null_data)));
  if (!nd) return -ENOMEM;
  // The choice is the job's: its copy of the engine flags, not the table.
  if (td->o.iodepth <= 1) {
    td->flags |= static_cast<unsigned long>(KIV_SYNCIO) << TD_ENG_FLAG_SHIFT;
  } else {
    nd->io_us = static_cast<io_u**>(calloc(td->o.iodepth, sizeof(io_u*)));
    if (!nd->io_us) {
      free(nd);
      return -ENOMEM;
    }
    td->flags |= static_cast<unsigned long>(KIV_ASYNCIO_SETS_ISSUE_TIME) << TD_ENG_FLAG_SHIFT;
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
  if (nd->events) return 0;
  // One clock read stamps the whole batch.
  if (td->issue_time_wanted && nd->queued) {
    timespec now;
    kiv_gettime(&now);
    for (unsigned int i = 0; i < nd->queued; i++) {
      nd->io_us[i]->issue_time = now;
      io_u_queued(td, nd->io_us[i]);
    }
  }
  io_u_mark_submit(td, nd->queued);
  nd->events = nd->queued;
  nd->queued = 0;
  return 0;
}

int null_getevents(thread_data* td, unsigned int min, unsigned int, const timespec*) {
  if (!min) return 0;
  null_data* nd = nd_of(td);
  int ret = static_cast<int>(nd->events);
  nd->events = 0;
  return ret;
}

io_u* null_event(thread_data* td, int n) { return nd_of(td)->io_us[n]; }

int null_open_file(thread_data*, kiv_file*) { return 0; }

}  // namespace

ioengine_ops ioengine_null = {
    .name = "null",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_DISKLESSIO | KIV_FAKEIO,
    .init = null_init,
    .queue = null_queue,
    .commit = null_commit,
    .getevents = null_getevents,
    .event = null_event,
    .cleanup = null_cleanup,
    .open_file = null_open_file,
};

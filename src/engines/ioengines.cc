#include "engines/ioengines.h"

#include <cerrno>
#include <cstring>

#include "engines/engine_load.h"
#include "exec/td_error.h"
#include "exec/thread_data.h"
#include "front/debug.h"
#include "front/log.h"
#include "io/io_u.h"
#include "os/gettime.h"

extern const ioengine_ops ioengine_null;

namespace {

constexpr int kMaxEngines = 64;
const ioengine_ops* engine_list[kMaxEngines];
int nr_engines;

}  // namespace

void register_builtin_ioengines(void) {
  if (nr_engines) return;
  register_ioengine(&ioengine_null);
}

void register_ioengine(const ioengine_ops* ops) {
  dprint(FD_IO, "ioengine %s registered\n", ops->name);
  if (nr_engines < kMaxEngines) engine_list[nr_engines++] = ops;
}

const ioengine_ops* find_ioengine(const char* name) {
  for (int i = 0; i < nr_engines; i++)
    if (!strcmp(engine_list[i]->name, name)) return engine_list[i];
  return nullptr;
}

int ioengine_load(thread_data* td) {
  const char* name = td->o.ioengine;
  if (!name || !*name) {
    log_err("kiv: internal fault, no IO engine specified\n");
    return 1;
  }
  if (td->io_ops && !strcmp(td->io_ops->name, name)) return 0;
  const ioengine_ops* ops = find_ioengine(name);
  if (!ops) {
    log_err("kiv: engine %s not loadable\n", name);
    log_err("kiv: failed to load engine\n");
    return 1;
  }
  td->io_ops = ops;
  td->io_ops_init = false;
  td->flags = (td->flags & ((1UL << TD_ENG_FLAG_SHIFT) - 1)) |
              (static_cast<unsigned long>(ops->flags) << TD_ENG_FLAG_SHIFT);
  return 0;
}

int td_io_init(thread_data* td) {
  int ret = 0;
  if (td->io_ops->init) {
    ret = td->io_ops->init(td);
    if (ret) {
      if (!td->error) td->error = ret < 0 ? -ret : ret;
      return 1;
    }
  }
  td->io_ops_init = true;
  return 0;
}

int td_io_prep(thread_data* td, io_u* u) {
  if (td->io_ops->prep) return td->io_ops->prep(td, u);
  return 0;
}

kiv_q_status td_io_queue(thread_data* td, io_u* u) {
  int ddir = io_u_acct_ddir(u);
  u->flags |= IO_U_F_FLIGHT;
  if (ddir >= DDIR_READ && ddir <= DDIR_TRIM && !(u->flags & IO_U_F_VER_LIST)) {
    td->io_issues[ddir].add(1);
    td->io_issue_bytes[ddir].add(u->xfer_buflen);
  }
  u->error = 0;
  u->resid = 0;
  // Synchronous engines are timed from here; asynchronous ones at commit.
  if (td_ioengine_flagged(td, KIV_SYNCIO) || !td->io_ops->commit) kiv_gettime(&u->issue_time);

  kiv_q_status ret = td->io_ops->queue(td, u);
  if (ret == KIV_Q_BUSY && ddir >= DDIR_READ && ddir <= DDIR_TRIM) {
    // Not accepted: take back what was counted as issued.
    if (!(u->flags & IO_U_F_VER_LIST)) {
      td->io_issues[ddir].add(-1);
      td->io_issue_bytes[ddir].add(-u->xfer_buflen);
    }
    u->flags &= ~IO_U_F_FLIGHT;
  } else if (ret == KIV_Q_QUEUED) {
    td->io_u_queued++;
    if (td->io_u_queued >= td->o.iodepth_batch) td_io_commit(td);
  }
  return ret;
}

int td_io_commit(thread_data* td) {
  if (!td->cur_depth || !td->io_u_queued) return 0;
  int ret = 0;
  if (td->io_ops->commit) {
    ret = td->io_ops->commit(td);
    if (ret) record_job_error(td, -ret, "td_io_commit");
  }
  td->io_u_in_flight += td->io_u_queued;
  td->io_u_queued = 0;
  return 0;
}

int td_io_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec* t) {
  if (min > 0 && td->io_ops->commit) {
    int r = td_io_commit(td);
    if (r < 0) return r;
  }
  if (max > td->cur_depth) max = td->cur_depth;
  if (min > max) max = min;
  int r = 0;
  if (max && td->io_ops->getevents) r = td->io_ops->getevents(td, min, max, t);
  if (r > 0) td->io_u_in_flight -= static_cast<unsigned int>(r);
  return r;
}

void close_ioengine(thread_data* td) {
  if (td->io_ops && td->io_ops->cleanup && td->io_ops_init) td->io_ops->cleanup(td);
  td->io_ops_init = false;
}

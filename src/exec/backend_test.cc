// The runner and the worker loop, driven with jobs built directly and a
// small engine whose faults each test chooses.
#include "exec/backend.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/globals.h"
#include "engines/ioengines.h"
#include "exec/fused_pass.h"
#include "front/kiv.h"
#include "io/io_u.h"
#include "io/io_u_test_util.h"
#include "job/job_list.h"
#include "job/thread_data.h"
#include "jobfile/init.h"
#include "os/gettime.h"
#include "os/kiv_sem.h"
#include "os/signals.h"
#include "stats/stat.h"

namespace {

// What the fault engine does; reset by every test.
struct fault_cfg {
  // No data direction equals -1, so by default fault_queue() fails nothing. note_unit() reads a
  // negative value the same way: no failure has to come before the signal.
  int fail_ddir = -1;
  int fail_err = 0;
  // Compared for equality with the shared count, so a single unit ends the run; 0 switches it off.
  int terminate_after = 0;  // units, across all jobs
  // Compared with >=, because the signal may have to wait past this count until a unit has failed;
  // signalled then keeps it to one raise.
  int signal_after = 0;
  // The first accepted unit takes stat_sem and keeps it until fault_cleanup(), so whoever wants
  // the lock in between finds it taken.
  bool hold_stat_sem = false;
  // The jobs' worker threads share these, hence the atomics.
  std::atomic<int> units{0};
  std::atomic<bool> holding{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> signalled{false};
  // These vectors are appended to without a lock, so they may be set only while a single job runs,
  // as in RunnerPaths::run().
  std::vector<uint64_t>* offsets = nullptr;  // when set, every issued offset
  std::vector<uint16_t>* prios = nullptr;    // when set, every issued priority
  // The asynchronous engine: its ring holds this many units (0: the
  // depth), every fail_every-th unit completes with fail_err, and unit
  // short_at moves half its length.
  unsigned int ring = 0;
  // Counts accepted units, not the ones a full ring turned away; 0 means no failures.
  int fail_every = 0;
  // Unit numbers start at 1, so 0 matches none.
  int short_at = 0;
};
// Global because the engine callbacks get only the job and the unit, with no way to reach the test
// object.
fault_cfg cfg;

// Counts and records a unit the engine accepted; its number.
int note_unit(io_u* u) {
  // The increment is atomic, so units accepted at the same moment by different workers still get
  // different numbers, from 1 up.
  int n = ++cfg.units;
  if (cfg.terminate_after && n == cfg.terminate_after)
    kiv_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
  // Once the failing unit failed too, however the jobs were scheduled.
  if (cfg.signal_after && n >= cfg.signal_after && (cfg.fail_ddir < 0 || cfg.failed) &&
      !cfg.signalled.exchange(true))
    kiv_signal_raise(SIGINT);
  // The exchange lets one unit alone take the semaphore; a second down would block the very worker
  // that has to reach the cleanup and give it back.
  if (cfg.hold_stat_sem && !cfg.holding.exchange(true)) kiv_sem_down(stat_sem);
  if (cfg.offsets) cfg.offsets->push_back(u->offset);
  if (cfg.prios) cfg.prios->push_back(u->ioprio);
  return n;
}

// The unit is finished when this returns. A failed one is also reported as completed, with the
// fault carried in u->error rather than in the status.
kiv_q_status fault_queue(thread_data*, io_u* u) {
  note_unit(u);
  if (u->ddir == cfg.fail_ddir) {
    u->error = static_cast<unsigned int>(cfg.fail_err);
    cfg.failed = true;
  }
  return KIV_Q_COMPLETED;
}

// The asynchronous fault engine: a unit waits in queue() for the commit,
// then for getevents, which hands back the most recently committed first,
// from min to max of them in turn (all it may when it polls); the faults
// show in the completion.
struct afault_data {
  // A unit moves from queued (accepted) to flight (committed) to events (reaped), and is in one of
  // them at a time until events is cleared by the next reap.
  std::vector<io_u*> queued, flight, events;
  // Keeps the number note_unit() gave, since the fault is decided at the reap, long after the unit
  // was counted. A reissued unit overwrites its slot.
  std::vector<int> number;  // by unit index
  // Advances at each reap that has a choice of size, so that the sizes vary but repeat identically
  // from run to run.
  unsigned int reaps = 0;
};

afault_data* afd_of(thread_data* td) { return static_cast<afault_data*>(td->io_ops_data); }

// The state hangs on the job, so jobs do not share a ring. The number table has one slot per unit
// of the queue depth, which u->index must stay within.
int afault_init(thread_data* td) {
  auto* d = new afault_data;
  d->number.resize(td->o.iodepth);
  td->io_ops_data = d;
  return 0;
}

void afault_cleanup(thread_data* td) {
  delete afd_of(td);
  td->io_ops_data = nullptr;
}

kiv_q_status afault_queue(thread_data* td, io_u* u) {
  afault_data* d = afd_of(td);
  // Queued and committed units both take up the ring. With a ring of 3 and a depth of 8 the fourth
  // unit is turned away until getevents removes one from flight. The check comes before
  // note_unit(), so a refused unit gets no number and its offset is not recorded twice when it is
  // offered again.
  if (cfg.ring && d->queued.size() + d->flight.size() >= cfg.ring) return KIV_Q_BUSY;
  d->number[u->index] = note_unit(u);
  d->queued.push_back(u);
  return KIV_Q_QUEUED;
}

// Reports each unit as queued and then the batch as one submission. The batch size has to be read
// before queued is cleared, or the submit map would count a batch of 0.
int afault_commit(thread_data* td) {
  afault_data* d = afd_of(td);
  for (io_u* u : d->queued) {
    io_u_queued(td, u);
    d->flight.push_back(u);
  }
  io_u_mark_submit(td, static_cast<unsigned int>(d->queued.size()));
  d->queued.clear();
  return 0;
}

// Never waits: the time-out is ignored and the call returns fewer than wanted, possibly 0, once
// flight is empty.
int afault_getevents(thread_data* td, unsigned int min, unsigned int max, const timespec*) {
  afault_data* d = afd_of(td);
  d->events.clear();
  // With min 2 and max 8 successive calls ask for 2, 3, 4 and so on up to 8, then 2 again. A poll
  // (min 0), or a max not above min, asks for max and leaves the counter alone.
  const unsigned int want = min && max > min ? min + d->reaps++ % (max - min + 1) : max;
  while (d->events.size() < want && !d->flight.empty()) {
    io_u* u = d->flight.back();
    d->flight.pop_back();
    const int n = d->number[u->index];
    // Unit numbers 40, 80, 120 and so on fail when fail_every is 40. The whole length is left as
    // residue, so the unit counts as having moved nothing. A failure takes precedence over
    // short_at if both name the same unit.
    if (cfg.fail_every && n % cfg.fail_every == 0) {
      u->error = static_cast<unsigned int>(cfg.fail_err);
      u->resid = u->xfer_buflen;
      cfg.failed = true;
    } else if (n == cfg.short_at) {
      // A 4096-byte unit is left with 2048 bytes to go. That rest is issued as a unit of its own,
      // which is why a run with one short read counts 257 units instead of 256.
      u->resid = u->xfer_buflen / 2;
    }
    d->events.push_back(u);
  }
  return static_cast<int>(d->events.size());
}

// Valid for n below the count the last getevents returned, and only until the next one clears the
// list.
io_u* afault_event(thread_data* td, int n) { return afd_of(td)->events[n]; }

// Gives the semaphore back only if a unit took it, and only once, so jobs that never held it leave
// its count unchanged.
void fault_cleanup(thread_data*) {
  if (cfg.holding.exchange(false)) kiv_sem_up(stat_sem);
}

// Its files are not real: opening one succeeds without a descriptor.
int fault_open_file(thread_data*, kiv_file*) { return 0; }

// Marked synchronous, and so without commit, getevents or event: queue() has already finished the
// unit.
ioengine_ops fault_engine = {
    .name = "fault",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_SYNCIO | KIV_DISKLESSIO,
    .queue = fault_queue,
    .cleanup = fault_cleanup,
    .open_file = fault_open_file,
};

// Without the synchronous flag, since units finish later through commit, getevents and event.
ioengine_ops afault_engine = {
    .name = "afault",
    .version = KIV_IOOPS_VERSION,
    .flags = KIV_DISKLESSIO,
    .init = afault_init,
    .queue = afault_queue,
    .commit = afault_commit,
    .getevents = afault_getevents,
    .event = afault_event,
    .cleanup = afault_cleanup,
    .open_file = fault_open_file,
};

// In units of 4 KiB this is 256, the figure behind most of the expected counts below.
constexpr unsigned long long MiB = 1024 * 1024;

// Jobs, the default job and the exit state are all process-wide, so the fixture rebuilds them
// around each test. Tests add jobs with job(), set the faults in cfg, and then call kiv_backend(),
// which returns once the run has ended.
class Runner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The parameterised fixtures derive from this class, and gtest calls this function once for
    // each suite. The static initialiser keeps the set-up and the engine registration to one time
    // per process.
    static bool once = [] {
      initialize_kiv(nullptr);
      kiv_time_init();
      register_ioengine(&fault_engine);
      register_ioengine(&afault_engine);
      return true;
    }();
    (void)once;
  }

  // Old jobs are dropped before the state is reset, and the default job is prepared last, because
  // job() builds new jobs from it.
  void SetUp() override {
    free_threads_shm();
    reset_kiv_state();
    exit_value = 0;
    kiv_abort = false;
    output_format = 0;  // keep the test output quiet
    prepare_def_thread();
    cfg.fail_ddir = -1;
    cfg.fail_err = 0;
    cfg.terminate_after = cfg.signal_after = 0;
    cfg.hold_stat_sem = false;
    cfg.units = 0;
    cfg.failed = cfg.signalled = false;
    cfg.offsets = nullptr;
    cfg.ring = 0;
    cfg.fail_every = cfg.short_at = 0;
  }

  void TearDown() override {
    free_threads_shm();
    reset_kiv_state();
    output_format = KIV_OUTPUT_NORMAL;
  }

  // A job on the given engine, reading 1 MiB in 4 KiB units unless set() says otherwise.
  thread_data* job(const char* name, const std::function<void(thread_options*)>& set = nullptr,
                   const char* engine = "fault") {
    // The new job starts from def_thread, so SetUp() must have prepared that first.
    thread_data* td = get_new_job(false, &def_thread, false, name);
    EXPECT_NE(td, nullptr);
    // The options own this string on the heap, so the old one is freed and the new one has to come
    // from strdup().
    free(td->o.ioengine);
    td->o.ioengine = strdup(engine);
    td->o.td_ddir = TD_DDIR_READ;
    td->o.size = MiB;
    td->o.iodepth = 1;
    // Runs after the defaults, so a test can override them, and before add_job(), which has to see
    // the final options.
    if (set) set(&td->o);
    EXPECT_EQ(add_job(td, name, 0, 0, KIV_CLIENT_TYPE_CLI), 0);
    return td;
  }

  // The earlier time goes first.
  static uint64_t msec_between(const timespec& a, const timespec& b) { return mtime_since(&a, &b); }
};

// One job and the number of 4 KiB units it should move. A number_ios of 0 sets no unit limit, so
// size alone decides.
struct volume_case {
  const char* what;
  unsigned int loops;
  unsigned long long size;
  unsigned long long number_ios;
  unsigned int iodepth;
  const char* engine;
  uint64_t expect_blocks;
};

class RunnerVolume : public Runner, public ::testing::WithParamInterface<volume_case> {};

// Three loops over 1 MiB give 3 * 256 = 768 units. With number_ios 10 and two loops the unit limit
// applies to each loop, giving 20 units although 1 GiB would allow far more. The byte check also
// shows that each unit was a full 4 KiB.
TEST_P(RunnerVolume, MovesExactlyWhatTheLimitsSay) {
  const volume_case& c = GetParam();
  thread_data* td = job(
      "v",
      [&](thread_options* o) {
        o->loops = c.loops;
        o->size = c.size;
        o->number_ios = c.number_ios;
        o->iodepth = c.iodepth;
      },
      c.engine);
  EXPECT_EQ(kiv_backend(nullptr), 0);
  EXPECT_EQ(td->io_blocks[DDIR_READ], c.expect_blocks) << c.what;
  EXPECT_EQ(td->io_bytes[DDIR_READ], c.expect_blocks * 4096) << c.what;
  EXPECT_EQ(td->runstate, TD_REAPED);
  EXPECT_EQ(td->error, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerVolume,
    ::testing::Values(volume_case{"one pass", 1, MiB, 0, 1, "fault", 256},
                      volume_case{"three loops", 3, MiB, 0, 1, "fault", 768},
                      volume_case{"unit limit times loops", 2, 1024 * MiB, 10, 1, "fault", 20},
                      volume_case{"queued engine, deep queue", 1, MiB, 0, 8, "null", 256},
                      volume_case{"queued engine, three loops", 3, MiB, 0, 4, "null", 768}));

// Run times are in microseconds, so 300000 is 300 ms. The lower bound is strict, while the upper
// one leaves room for a loaded machine. One pass is only 16 units, so the job has to start over
// many times to fill its time.
TEST_F(Runner, TimeBasedJobRunsForItsRuntime) {
  thread_data* td = job("t", [](thread_options* o) {
    o->time_based = 1;
    o->timeout = 300000;
    o->size = 64 * 1024;
  });
  timespec start;
  kiv_gettime(&start);
  EXPECT_EQ(kiv_backend(nullptr), 0);
  uint64_t ms = mtime_since_now(&start);
  EXPECT_GE(ms, 300u);
  EXPECT_LT(ms, 3000u);
  // Many passes over the 64 KiB file.
  EXPECT_GT(td->io_bytes[DDIR_READ], 64u * 1024 * 4);
}

// The stonewall puts b in a new group, which may start only when a has gone. Since a runs for 200
// ms, the two epochs must be at least that far apart.
TEST_F(Runner, StonewallStartsAfterTheEarlierJobIsReaped) {
  thread_data* a = job("a", [](thread_options* o) {
    o->time_based = 1;
    o->timeout = 200000;
  });
  thread_data* b = job("b", [](thread_options* o) {
    o->stonewall = 1;
    o->time_based = 1;
    o->timeout = 50000;
  });
  EXPECT_EQ(a->groupid, 0);
  EXPECT_EQ(b->groupid, 1);
  EXPECT_EQ(kiv_backend(nullptr), 0);
  EXPECT_GE(msec_between(a->epoch, b->epoch), 200u);
}

// The job held back would start after 2 s; the other starts at once, well
// within the second a loaded machine may take to start a thread.
TEST_F(Runner, StartDelayHoldsOnlyThatJob) {
  thread_data* a = job("a", [](thread_options* o) {
    o->start_delay = 2000000;
    o->size = 64 * 1024;
  });
  thread_data* b = job("b", [](thread_options* o) { o->size = 64 * 1024; });
  EXPECT_EQ(kiv_backend(nullptr), 0);
  EXPECT_GE(msec_between(genesis, a->epoch), 2000u);
  EXPECT_LT(msec_between(genesis, b->epoch), 1000u);
}

// c, which waits for nobody, would start after a's 2 s if it waited too.
TEST_F(Runner, WaitForStartsAfterTheWaiteeEnded) {
  thread_data* a = job("a", [](thread_options* o) {
    o->time_based = 1;
    o->timeout = 2000000;
  });
  thread_data* b = job("b", [](thread_options* o) { o->wait_for = strdup("a"); });
  thread_data* c = job("c", [](thread_options* o) { o->size = 64 * 1024; });
  EXPECT_EQ(kiv_backend(nullptr), 0);
  // Measured from a's own start rather than from genesis, so the time taken to start a does not
  // count towards the 2 s.
  EXPECT_GE(msec_between(a->epoch, b->epoch), 2000u);
  EXPECT_LT(msec_between(genesis, c->epoch), 1000u);
}

// Calls add_job() directly because job() expects it to succeed. A job may wait neither for itself
// nor for a name that no earlier job has, and a rejected job gives its slot back, so the job count
// returns to 0.
TEST_F(Runner, WaitForChecksTheWaitee) {
  thread_data* td = get_new_job(false, &def_thread, false, "self");
  td->o.wait_for = strdup("self");
  EXPECT_EQ(add_job(td, "self", 0, 0, KIV_CLIENT_TYPE_CLI), -1);
  td = get_new_job(false, &def_thread, false, "x");
  td->o.wait_for = strdup("nobody");
  EXPECT_EQ(add_job(td, "x", 0, 0, KIV_CLIENT_TYPE_CLI), -1);
  EXPECT_EQ(thread_number, 0);
}

// A job told to stop while it still waits for its start delay is reaped once
// and the run ends without waiting out the delay.
TEST_F(Runner, JobEndedBeforeItStartedIsReaped) {
  thread_data* delayed = job("delayed", [](thread_options* o) { o->start_delay = 5000000; });
  job("busy", [](thread_options* o) {
    o->time_based = 1;
    o->timeout = 10000000;
  });
  // The delayed job issues nothing, so all 100 units come from the busy one. The 2 s limit below
  // is shorter than both the 5 s delay and the 10 s run time, so passing it means that neither was
  // waited out.
  cfg.terminate_after = 100;
  timespec start;
  kiv_gettime(&start);
  EXPECT_EQ(kiv_backend(nullptr), 0);
  EXPECT_LT(mtime_since_now(&start), 2000u);
  EXPECT_EQ(delayed->runstate, TD_REAPED);
  EXPECT_EQ(delayed->pid, 0);
}

// One job whose units in direction fail_ddir all fail with err; continue_on_error is the mask of
// error classes the job may ignore. The exit status expected is the number of failed jobs, here 0
// or 1.
struct error_case {
  const char* what;
  unsigned int td_ddir;
  int fail_ddir;
  int err;
  unsigned int continue_on_error;
  int expect_exit;
};

class RunnerErrors : public Runner, public ::testing::WithParamInterface<error_case> {};

// The job has 64 KiB / 4 KiB = 16 units. If the error is ignored, all 16 are issued and counted;
// if not, the job ends with the error and its text.
TEST_P(RunnerErrors, ErrorPolicyDecides) {
  const error_case& c = GetParam();
  cfg.fail_ddir = c.fail_ddir;
  cfg.fail_err = c.err;
  thread_data* td = job("e", [&](thread_options* o) {
    o->td_ddir = c.td_ddir;
    o->continue_on_error = c.continue_on_error;
    o->size = 64 * 1024;
  });
  EXPECT_EQ(kiv_backend(nullptr), c.expect_exit) << c.what;
  if (c.expect_exit) {
    EXPECT_EQ(td->error, c.err);
    // The layer records a failed unit as it comes back from the engine.
    EXPECT_NE(strstr(td->verror, "func=td_io_queue"), nullptr) << td->verror;
    EXPECT_NE(strstr(td->verror, strerror(c.err)), nullptr) << td->verror;
  } else {
    // An ignored error leaves the job's own error clear; only the count and the first code seen
    // tell of it.
    EXPECT_EQ(td->error, 0);
    EXPECT_EQ(td->total_err_count, 16u);
    EXPECT_EQ(td->first_error, c.err);
  }
}

// Ignoring takes both a matching class and an error code on the ignore list. Under the read policy
// EIO on a read passes, EIO on a write does not, and ENOSPC on a read does not either.
INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerErrors,
    ::testing::Values(error_case{"read error stops", TD_DDIR_READ, DDIR_READ, EIO, 0, 1},
                      error_case{"read error ignored", TD_DDIR_READ, DDIR_READ, EIO,
                                 ERROR_TYPE_READ, 0},
                      error_case{"write error with read policy", TD_DDIR_WRITE, DDIR_WRITE, EIO,
                                 ERROR_TYPE_READ, 1},
                      error_case{"error not in the ignore list", TD_DDIR_READ, DDIR_READ, ENOSPC,
                                 ERROR_TYPE_READ, 1},
                      error_case{"any class", TD_DDIR_WRITE, DDIR_WRITE, EIO, ERROR_TYPE_ANY, 0}));

// The cgroup option makes the first job fail in its set-up, before any I/O. The status of 1 counts
// that job alone, and the other still reads its full 1 MiB.
TEST_F(Runner, SetupFailureCountsAndOthersRun) {
  thread_data* bad = job("bad", [](thread_options* o) { o->cgroup = strdup("grp"); });
  thread_data* good = job("good");
  EXPECT_EQ(kiv_backend(nullptr), 1);
  EXPECT_EQ(bad->error, EINVAL);
  EXPECT_NE(strstr(bad->verror, "func=cgroup_setup"), nullptr) << bad->verror;
  EXPECT_EQ(good->io_bytes[DDIR_READ], MiB);
  // "cgroup" is not in the option table yet, so the options do not own it.
  free(bad->o.cgroup);
  // Cleared so that the freed pointer does not stay in the job until TearDown().
  bad->o.cgroup = nullptr;
}

// Only writes fail, so the reader has no error of its own and would run for 10 s. It can end
// within 2 s only because the writer's failure ended the group.
TEST_F(Runner, ExitallOnErrorEndsTheGroup) {
  cfg.fail_ddir = DDIR_WRITE;
  cfg.fail_err = EIO;
  job("writer", [](thread_options* o) {
    o->td_ddir = TD_DDIR_WRITE;
    o->exitall_error = 1;
  });
  thread_data* reader = job("reader", [](thread_options* o) {
    o->time_based = 1;
    o->timeout = 10000000;
  });
  timespec start;
  kiv_gettime(&start);
  EXPECT_EQ(kiv_backend(nullptr), 1);
  EXPECT_LT(mtime_since_now(&start), 2000u);
  EXPECT_TRUE(reader->terminate);
}

// 129 is 128 for the interrupt plus 1 for the failed writer. The two long jobs were cut short but
// have no error, so they add nothing.
TEST_F(Runner, InterruptEndsAllJobsAndAdds128ToFailures) {
  cfg.fail_ddir = DDIR_WRITE;
  cfg.fail_err = EIO;
  job("fails", [](thread_options* o) { o->td_ddir = TD_DDIR_WRITE; });
  thread_data* a = job("long1", [](thread_options* o) {
    o->time_based = 1;
    o->timeout = 20000000;
  });
  thread_data* b = job("long2", [](thread_options* o) {
    o->time_based = 1;
    o->timeout = 20000000;
  });
  // The writer stops at its first error, so the long readers supply nearly all of these units. The
  // signal also waits for that error, otherwise the status could be 128.
  cfg.signal_after = 2000;
  timespec start;
  kiv_gettime(&start);
  EXPECT_EQ(kiv_backend(nullptr), 129);
  EXPECT_LT(mtime_since_now(&start), 3000u);
  EXPECT_TRUE(a->terminate);
  EXPECT_TRUE(b->terminate);
  EXPECT_EQ(a->runstate, TD_REAPED);
}

// Each job has a single unit, which fails. A process exit status keeps 8 bits, so 256 failures
// would read as success; the 300 here must come back as 255.
TEST_F(Runner, ExitStatusNeverWrapsToZero) {
  cfg.fail_ddir = DDIR_READ;
  cfg.fail_err = EIO;
  for (int i = 0; i < 300; i++) job("f", [](thread_options* o) { o->size = 4096; });
  EXPECT_EQ(kiv_backend(nullptr), 255);
}

// A worker that cannot take the statistics lock for about five seconds gives
// up with a deadlock error instead of hanging the run.
TEST_F(Runner, StuckStatLockFailsTheJob) {
  // The job's own first unit takes the lock, and it is given back only in the engine's cleanup, so
  // the worker is blocked by its own engine.
  cfg.hold_stat_sem = true;
  thread_data* td = job("stuck", [](thread_options* o) { o->size = 64 * 1024; });
  EXPECT_EQ(kiv_backend(nullptr), 1);
  EXPECT_EQ(td->error, EDEADLK);
}

// TD_LAST and -1 are the nearest values outside the valid range on either side.
TEST_F(Runner, RunstateNames) {
  EXPECT_STREQ(runstate_to_name(TD_NOT_CREATED), "NOT_CREATED");
  EXPECT_STREQ(runstate_to_name(TD_SETTING_UP), "SETTING_UP");
  EXPECT_STREQ(runstate_to_name(TD_REAPED), "REAPED");
  EXPECT_STREQ(runstate_to_name(TD_LAST), "invalid");
  EXPECT_STREQ(runstate_to_name(-1), "invalid");
}

// What a run leaves that does not depend on how long it took.
struct run_record {
  std::vector<uint64_t> offsets;
  std::vector<uint16_t> prios;
  std::string json;  // the JSON report without the figures that are times or rates
  uint64_t blocks[DDIR_RWDIR_CNT], bytes[DDIR_RWDIR_CNT];
  // The sizes must match the job's own maps: run() copies as many bytes as these arrays hold.
  uint64_t depth_map[7], submit_map[7], complete_map[7];
  uint64_t lat_samples[DDIR_RWDIR_CNT], clat_samples[DDIR_RWDIR_CNT];
  // Totals only: which bucket a sample falls in depends on how long the unit took, but the number
  // of samples does not.
  uint64_t clat_hist_total[DDIR_RWDIR_CNT], coarse_total;
  // First the shortcut for filling a unit, then either of the two for accounting it.
  bool shortcuts[2];
  bool fused;
  std::vector<uint64_t> counters;  // every other count a pass leaves, in a fixed order
};

// Which code a run takes: the general unit path, its shortcuts in the general
// loop, or the fused loop.
enum class unit_path { general, shortcuts, fused };

// The lines of a JSON report that do not depend on how fast the run went:
// names, errors, byte and unit counts, sample counts and the depth maps.
std::string untimed_json(const std::string& report) {
  // The quotes are part of each entry, so a longer key that merely begins with the same word is
  // not kept.
  static const char* const keep[] = {"\"jobname\"",   "\"groupid\"",   "\"error\"",
                                     "\"io_bytes\"",  "\"io_kbytes\"", "\"total_ios\"",
                                     "\"short_ios\"", "\"drop_ios\"",  "\"N\""};
  std::string kept, line;
  bool in_depth_map = false;
  for (size_t pos = 0; pos < report.size();) {
    size_t end = report.find('\n', pos);
    if (end == std::string::npos) end = report.size();
    line.assign(report, pos, end - pos);
    // Moved on before the checks below, so that skipping a blank line cannot loop for ever. A last
    // line without a newline ends at the report's size.
    pos = end + 1;
    const size_t key = line.find_first_not_of(' ');
    if (key == std::string::npos) continue;
    // The depth maps are kept whole, from their opening line to the one holding the closing brace,
    // because their inner keys are not in the list above.
    if (line.compare(key, 9, "\"iodepth_") == 0) in_depth_map = true;
    bool wanted = in_depth_map;
    for (const char* k : keep)
      if (line.compare(key, strlen(k), k) == 0) wanted = true;
    if (wanted) kept += line.substr(key) + "\n";
    // Tested after the line was kept, so the closing line is included, and a map written on one
    // line opens and closes in the same step.
    if (in_depth_map && line.find('}') != std::string::npos) in_depth_map = false;
  }
  return kept;
}

// The defaults describe a plain job at depth 1 without faults. Some cases below are filled by
// position and others by designated initialisers, which must follow the order of declaration, so a
// new field belongs at the end.
struct paths_case {
  const char* what;
  unsigned int td_ddir;
  bool time_based;
  const char* engine = "fault";
  int fail_err = 0;  // every read fails with it, and read errors are ignored
  bool norandommap = false;
  bool rand64 = false;  // the 64-bit generator
  bool gtod_reduce = false;
  unsigned int prioclass = 0;  // with prio 4
  unsigned int iodepth = 1;
  unsigned int batch_submit = 1, complete_min = 1, complete_max = 1, depth_low = 0;
  // The asynchronous engine's faults (fault_cfg)
  unsigned int ring = 0;
  int fail_every = 0, short_at = 0;
};

class RunnerPaths : public Runner, public ::testing::WithParamInterface<paths_case> {
 protected:
  // Builds, runs and records one job, then clears the job table, so that one test can call it
  // several times and compare the results.
  run_record run(unit_path path) {
    run_record r{};
    // The two switches select the path: general sets both, shortcuts sets only fused_pass_off,
    // fused sets neither. They must be in place before the run starts.
    unit_paths_general = path == unit_path::general;
    fused_pass_off = path != unit_path::fused;
    cfg.offsets = &r.offsets;
    cfg.prios = &r.prios;
    // SetUp() runs once per test but this runs three times, and terminate_after, fail_every and
    // short_at all count from the first unit of a run.
    cfg.units = 0;
    if (GetParam().time_based) cfg.terminate_after = 1000;
    // The option lambda needs no capture because GetParam() is static.
    thread_data* td = job(
        "p",
        [](thread_options* o) {
          o->td_ddir = GetParam().td_ddir;
          if (GetParam().time_based) {
            // Ended by a count of units far past the 256 blocks (the map
            // starts over), not by its run time: how far 30 ms goes depends
            // on the machine's load.
            o->time_based = 1;
            // 60 s, far longer than 1000 units should take, so the unit count ends the job first.
            o->timeout = 60000000;
          }
          if (GetParam().fail_err) o->continue_on_error = ERROR_TYPE_READ;
          o->norandommap = GetParam().norandommap;
          if (GetParam().rand64) o->random_generator = KIV_RAND_GEN_TAUSWORTHE64;
          if (GetParam().prioclass) {
            o->ioprio_class = GetParam().prioclass;
            o->ioprio = 4;
          }
          o->iodepth = GetParam().iodepth;
          o->iodepth_batch = GetParam().batch_submit;
          o->iodepth_batch_complete_min = GetParam().complete_min;
          o->iodepth_batch_complete_max = GetParam().complete_max;
          o->iodepth_low = GetParam().depth_low;
          if (GetParam().gtod_reduce) {
            o->gtod_reduce = 1;
            o->disable_lat = o->disable_clat = o->disable_slat = o->disable_bw = 1;
            o->clat_percentiles = o->lat_percentiles = 0;
          }
        },
        GetParam().engine);
    // Setting the faults after job() is early enough, since no worker runs until kiv_backend()
    // starts it.
    cfg.fail_ddir = GetParam().fail_err ? DDIR_READ : -1;
    cfg.fail_err = GetParam().fail_err;
    cfg.ring = GetParam().ring;
    cfg.fail_every = GetParam().fail_every;
    cfg.short_at = GetParam().short_at;
    // The report is wanted only while log_capture is alive; afterwards the output is silenced
    // again for the next run.
    output_format = KIV_OUTPUT_JSON;
    {
      log_capture out;
      EXPECT_EQ(kiv_backend(nullptr), 0);
      r.json = untimed_json(out.str());
    }
    output_format = 0;
    // Must be asked while both switches still hold this run's values; once they are cleared, the
    // answer would no longer tell which path was taken.
    r.fused = fused_pass_possible(td);
    unit_paths_general = false;
    fused_pass_off = false;
    // The vectors belong to the local record, so cfg must not keep pointing at them after the
    // return.
    cfg.offsets = nullptr;
    cfg.prios = nullptr;
    // All figures are copied out here, because td lies in the job table that is freed below.
    for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
      r.blocks[d] = td->io_blocks[d];
      r.bytes[d] = td->io_bytes[d];
      r.lat_samples[d] = td->ts.lat_stat[d].samples;
      r.clat_samples[d] = td->ts.clat_stat[d].samples;
      for (uint64_t v : td->ts.io_u_plat[KIV_CLAT][d]) r.clat_hist_total[d] += v;
    }
    memcpy(r.depth_map, td->io_u_map, sizeof(r.depth_map));
    memcpy(r.submit_map, td->io_u_submit, sizeof(r.submit_map));
    memcpy(r.complete_map, td->io_u_complete, sizeof(r.complete_map));
    // The coarse latency buckets are split by nanoseconds, microseconds and milliseconds. A slow
    // unit moves to another bucket, but the sum over all three tables stays the same.
    for (uint64_t v : td->ts.io_u_lat_n) r.coarse_total += v;
    for (uint64_t v : td->ts.io_u_lat_u) r.coarse_total += v;
    for (uint64_t v : td->ts.io_u_lat_m) r.coarse_total += v;
    // Eight values per direction, so a mismatch can be traced from its index: 10 is direction 10 /
    // 8 = 1, field 10 % 8 = 2, which is bytes_done.
    for (int d = 0; d < DDIR_RWDIR_CNT; d++)
      for (uint64_t v :
           {static_cast<uint64_t>(td->this_io_blocks[d]),
            static_cast<uint64_t>(td->this_io_bytes[d]), td->bytes_done[d],
            static_cast<uint64_t>(td->io_issues[d]), static_cast<uint64_t>(td->io_issue_bytes[d]),
            td->rate_io_issue_bytes[d], td->ts.lat_stat[d].samples, td->ts.clat_stat[d].samples})
        r.counters.push_back(v);
    for (uint64_t v : td->io_u_total) r.counters.push_back(v);
    for (uint64_t v :
         {static_cast<uint64_t>(td->cur_depth), td->total_submit, td->total_complete,
          static_cast<uint64_t>(td->last_ddir), static_cast<uint64_t>(td->rwmix_ddir),
          static_cast<uint64_t>(td->last_was_sync), static_cast<uint64_t>(td->io_u_freelist.nr),
          static_cast<uint64_t>(td->ts_cache_nr)})
      r.counters.push_back(v);
    r.counters.push_back(td->total_err_count);
    r.counters.push_back(static_cast<uint64_t>(td->error));
    r.shortcuts[0] = td->simple_fill;
    r.shortcuts[1] = td->simple_acct || td->no_data_acct;
    // Leaves the state as SetUp() does, with a fresh default job, so the next run starts from the
    // same point.
    free_threads_shm();
    reset_kiv_state();
    prepare_def_thread();
    return r;
  }
};

// total_ios: the units the general run issued (the rest of a short transfer
// is issued again).
void expect_same_run(const run_record& general, const run_record& simple, bool fused,
                     bool time_based, int total_ios) {
  // First makes sure that the two runs took different code. If the shortcuts were not in use, the
  // general path would be compared with itself and the rest would prove nothing.
  for (bool b : general.shortcuts) EXPECT_FALSE(b);
  EXPECT_FALSE(general.fused);
  EXPECT_TRUE(simple.shortcuts[0]);
  EXPECT_TRUE(simple.shortcuts[1]);
  EXPECT_EQ(simple.fused, fused);
  if (time_based) {
    // Both runs are told to end at the same unit, which the worker may
    // overshoot by a unit or so: the requests agree as far as both went.
    const size_t n = std::min(simple.offsets.size(), general.offsets.size());
    // 600 is more than two passes over the 256 blocks, so the part compared includes the map
    // starting over.
    ASSERT_GE(n, 600U);
    EXPECT_TRUE(
        std::equal(simple.offsets.begin(), simple.offsets.begin() + n, general.offsets.begin()));
    // The counts are not compared here, since one run may have ended a unit or so after the other.
    return;
  }
  // Only the fault engine records the offsets it is given.
  if (!general.offsets.empty()) {
    EXPECT_GE(simple.offsets.size(), 256U);
  }
  EXPECT_EQ(simple.offsets, general.offsets);
  EXPECT_EQ(simple.prios, general.prios);
  // The comma after the number keeps 256 from matching a longer figure such as 2560.
  EXPECT_NE(general.json.find("\"total_ios\" : " + std::to_string(total_ios) + ","),
            std::string::npos)
      << general.json;
  // Shows that the filter did keep the depth maps, so that the comparison below is not between
  // texts that lack them.
  EXPECT_NE(general.json.find("\"iodepth_level\""), std::string::npos) << general.json;
  EXPECT_EQ(simple.json, general.json);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    EXPECT_EQ(simple.blocks[d], general.blocks[d]);
    EXPECT_EQ(simple.bytes[d], general.bytes[d]);
    EXPECT_EQ(simple.lat_samples[d], general.lat_samples[d]);
    EXPECT_EQ(simple.clat_samples[d], general.clat_samples[d]);
    EXPECT_EQ(simple.clat_hist_total[d], general.clat_hist_total[d]);
  }
  EXPECT_EQ(memcmp(simple.depth_map, general.depth_map, sizeof(general.depth_map)), 0);
  EXPECT_EQ(memcmp(simple.submit_map, general.submit_map, sizeof(general.submit_map)), 0);
  EXPECT_EQ(memcmp(simple.complete_map, general.complete_map, sizeof(general.complete_map)), 0);
  EXPECT_EQ(simple.coarse_total, general.coarse_total);
  // A read or write with a completion latency sample must also be in exactly one coarse bucket, so
  // the two totals agree.
  EXPECT_EQ(simple.coarse_total, simple.clat_samples[DDIR_READ] + simple.clat_samples[DDIR_WRITE]);
  EXPECT_EQ(simple.counters, general.counters);
}

// A whole run on the general code, on the shortcuts and in the fused loop,
// same seeds: the same requests in the same order and the same counts in
// every record.
TEST_P(RunnerPaths, ShortcutsRunLikeTheGeneralCode) {
  // The general run is the reference, and the other two are each compared with it rather than with
  // one another.
  const run_record general = run(unit_path::general);
  for (unit_path path : {unit_path::shortcuts, unit_path::fused})
    expect_same_run(general, run(path), path == unit_path::fused, GetParam().time_based,
                    GetParam().short_at ? 257 : 256);
}
// The null engine never calls note_unit(), so its cases have no offsets or priorities and compare
// only the counts and the report. The two fault engines also compare the order of the requests.
INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerPaths,
    ::testing::Values(
        paths_case{"random reads", TD_DDIR_RANDREAD, false},
        paths_case{"sequential writes", TD_DDIR_WRITE, false},
        paths_case{"random writes", TD_DDIR_RANDWRITE, false},
        paths_case{"sequential reads", TD_DDIR_READ, true},
        paths_case{"random reads, null engine", TD_DDIR_RANDREAD, false, "null"},
        paths_case{"random reads that fail, ignored", TD_DDIR_RANDREAD, false, "fault", EIO},
        paths_case{"random reads past the map", TD_DDIR_RANDREAD, true},
        paths_case{"random reads without a map", TD_DDIR_RANDREAD, false, "fault", 0, true},
        paths_case{"random writes, 64-bit generator", TD_DDIR_RANDWRITE, false, "fault", 0, false,
                   true},
        paths_case{"random reads, gtod_reduce", TD_DDIR_RANDREAD, false, "fault", 0, false, false,
                   true},
        paths_case{"random reads, gtod_reduce, best-effort priority 4", TD_DDIR_RANDREAD, false,
                   "fault", 0, false, false, true, 2},
        // Engines that queue, commit and reap.
        paths_case{.what = "random reads, null engine, depth 8",
                   .td_ddir = TD_DDIR_RANDREAD,
                   .time_based = false,
                   .engine = "null",
                   .iodepth = 8},
        paths_case{.what = "sequential writes, null engine, depth 32, batches of 8",
                   .td_ddir = TD_DDIR_WRITE,
                   .time_based = false,
                   .engine = "null",
                   .iodepth = 32,
                   .batch_submit = 8,
                   .complete_min = 4,
                   .complete_max = 16},
        paths_case{.what = "random reads, null engine, depth 32, whole batches, gtod_reduce",
                   .td_ddir = TD_DDIR_RANDREAD,
                   .time_based = false,
                   .engine = "null",
                   .gtod_reduce = true,
                   .iodepth = 32,
                   .batch_submit = 32,
                   .complete_min = 32},
        paths_case{.what = "sequential reads, null engine, depth 8, reaping 2 to 8",
                   .td_ddir = TD_DDIR_READ,
                   .time_based = false,
                   .engine = "null",
                   .iodepth = 8,
                   .batch_submit = 8,
                   .complete_min = 2,
                   .complete_max = 8},
        paths_case{.what = "random writes, null engine, depth 16, batches of 4",
                   .td_ddir = TD_DDIR_RANDWRITE,
                   .time_based = false,
                   .engine = "null",
                   .iodepth = 16,
                   .batch_submit = 4},
        paths_case{.what = "random writes, async engine, depth 8",
                   .td_ddir = TD_DDIR_RANDWRITE,
                   .time_based = false,
                   .engine = "afault",
                   .iodepth = 8},
        paths_case{.what = "sequential reads, async engine, depth 16, batches, reaping to 4",
                   .td_ddir = TD_DDIR_READ,
                   .time_based = false,
                   .engine = "afault",
                   .iodepth = 16,
                   .batch_submit = 4,
                   .complete_min = 1,
                   .complete_max = 4,
                   .depth_low = 4},
        paths_case{.what = "random reads, async engine, depth 8, past the map",
                   .td_ddir = TD_DDIR_RANDREAD,
                   .time_based = true,
                   .engine = "afault",
                   .iodepth = 8,
                   .batch_submit = 3,
                   .complete_max = 5},
        paths_case{.what = "random reads, async engine, a ring of 3 at depth 8",
                   .td_ddir = TD_DDIR_RANDREAD,
                   .time_based = false,
                   .engine = "afault",
                   .iodepth = 8,
                   .ring = 3},
        paths_case{.what = "random reads, async engine, gtod_reduce",
                   .td_ddir = TD_DDIR_RANDREAD,
                   .time_based = false,
                   .engine = "afault",
                   .gtod_reduce = true,
                   .iodepth = 8,
                   .complete_max = 8},
        paths_case{.what = "random reads, async engine, every 40th fails, ignored",
                   .td_ddir = TD_DDIR_RANDREAD,
                   .time_based = false,
                   .engine = "afault",
                   .fail_err = EIO,
                   .iodepth = 8,
                   .complete_max = 4,
                   .fail_every = 40},
        paths_case{.what = "sequential reads, async engine, one short read",
                   .td_ddir = TD_DDIR_READ,
                   .time_based = false,
                   .engine = "afault",
                   .iodepth = 8,
                   .complete_max = 4,
                   .short_at = 100}));

}  // namespace

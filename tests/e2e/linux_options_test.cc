// The options of the Linux block layer from job files: the worker's I/O
// priority (as a command it runs sees it), a priority the system refuses,
// the I/O scheduler of a loop device set up by the test, and
// sync_file_range every N writes with its flag words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2e_util.h"

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The priority of the worker thread is inherited by the command it runs
// before its I/O, and ionice prints it.
TEST(LinuxOptions, PriorityAndClassReachTheWorker) {
  if (shell("command -v ionice").empty()) GTEST_SKIP() << "no ionice here";
  struct {
    const char* options;
    const char* ionice;
    bool needs_root;
  } cases[] = {
      {"prio=6\n", "best-effort: prio 6", false},  // a level alone is best-effort
      {"prioclass=3\n", "idle", false},
      {"prioclass=2\nprio=0\n", "best-effort: prio 0", false},
      {"prioclass=1\n", "realtime: prio 4", true},  // the middle level, as ionice
  };
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    temp_dir dir;
    write_file(dir.path() + "/p.kiv",
               std::string("[p]\nfilename=data\nsize=64k\n") + c.options + "exec_prerun=ionice\n");
    run_result r = run_kiv({dir.path() + "/p.kiv"}, dir.path());
    ASSERT_EQ(r.status, 0) << c.options << r.out << r.err;
    EXPECT_EQ(trimmed(read_file(dir.path() + "/p.prerun.txt")), c.ionice) << c.options;
  }
}

// The real-time class needs a capability: without it the job fails with the
// system's own text, once.
TEST(LinuxOptions, ARefusedPriorityIsTheJobsError) {
  temp_dir dir;
  std::string job = "[rt]\nfilename=data\nsize=64k\nprioclass=1\n";
  // Root has the capability; as another user it does not.
  if (geteuid() == 0) job += "uid=65534\n";
  write_file(dir.path() + "/rt.kiv", job);
  run_result r = run_kiv({dir.path() + "/rt.kiv"}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_EQ(occurrences(all, "err=1/file:job_devices.cc:"), 1u) << all;
  EXPECT_EQ(occurrences(all, "func=ioprio_set, error=Operation not permitted\n"), 1u) << all;
}

TEST(LinuxOptions, SyncFileRangeEveryNWritesWithItsFlags) {
  temp_dir dir;
  write_file(dir.path() + "/s.kiv",
             "[s]\nfilename=data\nrw=write\nbs=4k\nsize=256k\nioengine=psync\n"
             "sync_file_range=write,wait_after:8\n");
  run_result r = run_kiv({"--debug=io", dir.path() + "/s.kiv"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // 64 writes: a range sync after each eighth, the last one included (the
  // pass issues the sync its last write made due).
  size_t syncs = 0;
  for (const queued_unit& u : queued_units(r.out)) syncs += u.ddir == 5;
  EXPECT_EQ(syncs, 8u) << r.out;
  EXPECT_TRUE(contains(r.out, "  fsync/fdatasync/sync_file_range:\n")) << r.out;

  // The system call itself, with the flag words: when the tracer may run.
  const std::string t = traced_run(dir.path(), "sync_file_range", "s.kiv");
  if (t.empty()) return;
  EXPECT_EQ(occurrences(t, "SYNC_FILE_RANGE_WRITE|SYNC_FILE_RANGE_WAIT_AFTER) = 0"), 8u) << t;
  EXPECT_EQ(occurrences(t, "sync_file_range("), 8u) << t;
}

class LoopScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    if (!loop_.ok()) GTEST_SKIP() << loop_.skip_reason();
    scheduler_ = trimmed(read_file(loop_.sysfs() + "/queue/scheduler"));
    if (!contains(scheduler_, "mq-deadline")) GTEST_SKIP() << "no mq-deadline: " << scheduler_;
  }
  // The device's own scheduler again, for whoever gets the device next.
  void TearDown() override {
    const size_t open = scheduler_.find('['), close = scheduler_.find(']');
    if (loop_.ok() && open != std::string::npos && close != std::string::npos)
      write_file(loop_.sysfs() + "/queue/scheduler", scheduler_.substr(open + 1, close - open - 1));
  }
  run_result run(const std::string& sched) {
    write_file(dir_.path() + "/q.kiv", "[q]\nrw=randread\nbs=4k\nsize=1m\nfilename=" +
                                           loop_.path() + "\nioscheduler=" + sched + "\n");
    return run_kiv({dir_.path() + "/q.kiv"}, dir_.path());
  }
  temp_dir dir_;
  loop_device loop_{dir_.path(), 16ULL << 20};
  std::string scheduler_;
};

TEST_F(LoopScheduler, TheNamedSchedulerIsSwitchedTo) {
  for (const char* s : {"mq-deadline", "none"}) {
    run_result r = run(s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string now = trimmed(read_file(loop_.sysfs() + "/queue/scheduler"));
    EXPECT_TRUE(contains(now, std::string("[") + s + "]")) << now;
  }
}

TEST_F(LoopScheduler, ANameTheDeviceDoesNotOfferFailsWithTheList) {
  run_result r = run("nosuch");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string offered;
  for (char ch : scheduler_)
    if (ch != '[' && ch != ']') offered += ch;
  EXPECT_TRUE(contains(r.err, "kiv: io scheduler nosuch is not offered by " + loop_.name() +
                                  "; it offers: " + offered + "\n"))
      << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "func=iosched_switch, error=Invalid argument")) << r.out;
}

}  // namespace

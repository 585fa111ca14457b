// The engines users copy from guides, from job files: pvsync2's per-call
// flags as the system calls receive them, polled completions asked of a
// device without poll queues (a loop device set up by the test), and
// posixaio data checked by verification.
#include <gtest/gtest.h>

#include <string>

#include "e2e_util.h"

namespace {

TEST(LinuxEngines, Pvsync2FlagsReachEveryCall) {
  temp_dir dir;
  // A request that would block may fail with nowait: that is no error here.
  write_file(dir.path() + "/p.kiv",
             "[w]\nfilename=data\nrw=write\nbs=4k\nsize=64k\nioengine=pvsync2\nhipri\n"
             "[r]\nstonewall\nfilename=data\nrw=read\nbs=4k\nsize=64k\nioengine=pvsync2\n"
             "hipri\nnowait\nignore_error=EAGAIN\n");
  const std::string t = traced_run(dir.path(), "preadv2,pwritev2", "p.kiv");
  if (t.empty()) GTEST_SKIP() << "strace cannot trace here";
  EXPECT_EQ(occurrences(t, "pwritev2("), 16u) << t;
  EXPECT_EQ(occurrences(t, "pwritev2("), occurrences(t, ", RWF_HIPRI) = ")) << t;
  EXPECT_EQ(occurrences(t, "preadv2("), occurrences(t, ", RWF_HIPRI|RWF_NOWAIT) = ")) << t;
  EXPECT_GE(occurrences(t, "preadv2("), 16u) << t;
}

TEST(LinuxEngines, PosixaioDataVerifiesAtDepth) {
  temp_dir dir;
  write_file(dir.path() + "/a.kiv",
             "[a]\nfilename=data\nrw=randwrite\nbs=4k\nsize=1m\nioengine=posixaio\niodepth=16\n"
             "verify=crc32c\nfsync=32\n");
  run_result r = run_kiv({dir.path() + "/a.kiv"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // 256 writes, a sync after every 32nd, the last one included.
  EXPECT_TRUE(contains(r.out, "issued rwts: total=256,256,0,8 ")) << r.out;
  EXPECT_FALSE(contains(r.out + r.err, "verify")) << r.out << r.err;
}

class NoPollQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    if (!loop_.ok()) GTEST_SKIP() << loop_.skip_reason();
    if (read_file(loop_.sysfs() + "/queue/io_poll") != "0\n")
      GTEST_SKIP() << "this loop device polls";
  }
  run_result run(const char* engine) {
    write_file(dir_.path() + "/h.kiv", std::string("[h]\nrw=randread\nbs=4k\nsize=1m\ndirect=1\n") +
                                           "hipri\nioengine=" + engine +
                                           "\nfilename=" + loop_.path() + "\n");
    return run_kiv({dir_.path() + "/h.kiv"}, dir_.path());
  }
  temp_dir dir_;
  loop_device loop_{dir_.path(), 16ULL << 20};
};

// io_uring: the ring would refuse every request, so one line and the job
// ends. pvsync2: preadv2 completes the requests without polling, so one line
// and the job runs.
TEST_F(NoPollQueues, HipriSaysSoOnce) {
  struct {
    const char* engine;
    int status;
    std::string line;
    const char* issued;
  } cases[] = {
      {"io_uring", 1, " has no poll queues, which polled completions need\n", nullptr},
      {"pvsync2", 0, " has no poll queues; its requests complete without polling\n",
       "issued rwts: total=256,0,0,0 "},
  };
  for (const auto& c : cases) {
    run_result r = run(c.engine);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string line = std::string("kiv: ") + c.engine + ": hipri: " + loop_.name() + c.line;
    EXPECT_EQ(occurrences(r.err, line), 1u) << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "io_u error")) << r.out << r.err;
    if (c.issued) {
      EXPECT_TRUE(contains(r.out, c.issued)) << r.out;
    }
  }
}

}  // namespace

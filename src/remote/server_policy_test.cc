/*
 * Exercises the rules by which a server accepts or refuses what a client asks for. The checks
 * return 0 for accepted and 1 for refused, and the tests look up the refusal text in the captured
 * log. The path, command and option tests first show a refusal under a policy without allowances,
 * then set bits in allow and show that such a request passes.
 */
#include "remote/server_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "job/thread_data.h"
#include "base/captured_log_test_util.h"
#include "os/test_dir_test_util.h"

namespace {

bool logged(const char* text) { return captured_log::err.find(text) != std::string::npos; }

// A job directory with a link in it that leads out.
struct job_dir : test_dir {
  job_dir() { EXPECT_EQ(0, symlink("/tmp", (path + "/out").c_str())); }
};

TEST(ServerPolicy, ParsesAllowAndLimits) {
  unsigned int allow = 0;
  EXPECT_EQ(0, server_policy_parse_allow("exec,paths", &allow));
  EXPECT_EQ(unsigned{SERVER_ALLOW_EXEC | SERVER_ALLOW_PATHS}, allow);
  EXPECT_EQ(0, server_policy_parse_allow("all", &allow));
  EXPECT_EQ(0xfu, allow);
  captured_log log;
  EXPECT_EQ(1, server_policy_parse_allow("exec,shell", &allow));
  EXPECT_TRUE(logged("unknown word 'shell'"));

  server_limits l;
  EXPECT_EQ(0, server_policy_parse_limits("numjobs=4,mem=2m", &l));
  EXPECT_EQ(4u, l.numjobs);
  EXPECT_EQ(2ULL << 20, l.mem);
  EXPECT_EQ(1024u, l.iodepth);
  // A key without a value, an unknown key, a value that is no number and a negative number each
  // fail the whole text.
  for (const char* bad : {"numjobs", "depth=4", "mem=lots", "iodepth=-1", ""})
    EXPECT_EQ(1, server_policy_parse_limits(bad, &l)) << bad;
}

TEST(ServerPolicy, PathsMustStayInTheJobDirectory) {
  job_dir d;
  server_policy p;
  ASSERT_EQ(0, server_policy_set_dir(&p, d.path.c_str()));
  // Nothing here creates data or a/b, so a path need not exist to be accepted. A path with a ..
  // part is refused even where it would resolve inside the directory, as a/../b would.
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {d.path + "/data", true},    {d.path + "/a/b", true}, {d.path, true},
      {d.path + "/../x", false},   {"/etc/passwd", false},  {d.path + "/out/x", false},
      {d.path + "/a/../b", false},
  };
  for (const auto& c : cases) {
    captured_log log;
    EXPECT_EQ(c.ok ? 0 : 1, server_policy_check_path(&p, c.path.c_str(), "file")) << c.path;
    EXPECT_EQ(!c.ok, logged("(allow with --server-allow=paths)")) << c.path;
  }
  p.allow = SERVER_ALLOW_PATHS;
  EXPECT_EQ(0, server_policy_check_path(&p, "/etc/passwd", "file"));
}

TEST(ServerPolicy, CommandsAndLibraryEnginesNeedTheirAllowance) {
  server_policy p;
  captured_log log;
  // The count is not tied to p, so refusals left by earlier tests in the process are cleared
  // first.
  server_policy_take_refusals();
  EXPECT_EQ(1, server_policy_check_command(&p, "the trigger command"));
  EXPECT_EQ(1, server_policy_check_engine(&p, "external:/x.so", "/x.so"));
  EXPECT_EQ(1, server_policy_check_engine(&p, "exec", nullptr));
  EXPECT_EQ(0, server_policy_check_engine(&p, "psync", nullptr));
  EXPECT_TRUE(logged("kiv: server refuses ioengine=external:/x.so from a client"));
  EXPECT_TRUE(logged("kiv: server refuses ioengine=exec from a client: it would run a command"));
  p.allow = SERVER_ALLOW_EXEC | SERVER_ALLOW_EXTERNAL;
  EXPECT_EQ(0, server_policy_check_command(&p, "the trigger command"));
  EXPECT_EQ(0, server_policy_check_engine(&p, "external:/x.so", "/x.so"));
  EXPECT_EQ(0, server_policy_check_engine(&p, "exec", nullptr));
  // The three refusals above count; psync and the allowed calls do not. Taking the count resets
  // it, so the next call gives 0.
  EXPECT_EQ(3u, server_policy_take_refusals());
  EXPECT_EQ(0u, server_policy_take_refusals());
}

TEST(ServerPolicy, JobMemoryCountsBuffersLockedMemoryAndRandomMap) {
  thread_options o;
  o.iodepth = 8;
  o.max_bs[DDIR_WRITE] = 1 << 20;
  EXPECT_EQ(8ULL << 20, server_policy_job_memory(&o));
  o.bssplit_nr[DDIR_READ] = 1;
  o.bssplit[DDIR_READ][0].bs = 4 << 20;
  o.lockmem = 1000;
  // The 4 MiB split entry outweighs the 1 MiB max_bs, so the buffers need 8 x 4 MiB, and lockmem
  // is added in bytes.
  EXPECT_EQ((32ULL << 20) + 1000, server_policy_job_memory(&o));
  o.td_ddir = TD_DDIR_RANDREAD;
  o.size = 1ULL << 40;  // 2^28 blocks of 4 KiB: 32 MiB of map
  EXPECT_EQ((64ULL << 20) + 1000, server_policy_job_memory(&o));
  o.iodepth = ~0U;
  o.bs[DDIR_READ] = ~0ULL;
  EXPECT_EQ(~0ULL, server_policy_job_memory(&o));  // saturates
}

TEST(ServerPolicy, OptionsStayUnderTheCeilings) {
  job_dir d;
  server_policy p;
  ASSERT_EQ(0, server_policy_set_dir(&p, d.path.c_str()));
  p.limits.mem = 1 << 20;
  auto td = std::make_unique<thread_data>();
  // The count cases stay under the 1 MiB memory limit, so that the count alone trips: depth 1025
  // uses 512-byte blocks, about 513 KiB. The last case has small counts but needs 16 x 128 KiB.
  const struct {
    unsigned int numjobs, nr_files, iodepth;
    unsigned long long bs;
    const char* message;
  } cases[] = {
      {1, 1, 1, 4096, nullptr},
      {129, 1, 1, 4096, "numjobs=129 from a client: more than 128"},
      {1, 1025, 1, 4096, "nrfiles=1025"},
      {1, 1, 1025, 512, "iodepth=1025"},
      {1, 1, 16, 128 << 10, "its buffers need 2048 KiB, more than the 1024 KiB left"},
  };
  for (const auto& c : cases) {
    thread_options& o = td->o;
    o.numjobs = c.numjobs;
    o.nr_files = c.nr_files;
    o.iodepth = c.iodepth;
    o.bs[DDIR_READ] = o.max_bs[DDIR_READ] = c.bs;
    captured_log log;
    EXPECT_EQ(c.message ? 1 : 0,
              server_policy_check_options(&p, td.get(), &o, (d.path + "/job").c_str()))
        << c.numjobs << " " << c.nr_files << " " << c.iodepth;
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << c.message;
    }
  }
  p.allow = SERVER_ALLOW_LIMITS;
  // The options still hold the last case's 2048 KiB of buffers, so the allowance has to lift the
  // memory limit as well as the job count.
  td->o.numjobs = 4000;
  EXPECT_EQ(0, server_policy_check_options(&p, td.get(), &td->o, (d.path + "/job").c_str()));
}

}  // namespace

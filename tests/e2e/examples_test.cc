// The example job files run, shrunk to a few megabytes and about a second,
// with their files in a scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

// The example with every long-running or large setting cut down and every
// path moved into dir. A filesystem without O_DIRECT (tmpfs) runs the
// buffered form.
std::string shrunk(const std::string& text, const std::string& dir, bool direct_ok) {
  struct rule {
    const char* pattern;
    std::string with;
  };
  const rule rules[] = {
      {R"(^filename=/tmp/)", "filename=" + dir + "/"},
      {R"(^directory=.*$)", "directory=" + dir},
      {R"(^size=.*$)", "size=4m"},
      {R"(^runtime=.*$)", "runtime=1"},
      {R"(^ramp_time=.*$)", "ramp_time=200ms"},
      {R"(^steadystate_duration=.*$)", "steadystate_duration=2"},
      {R"(^steadystate_ramp_time=.*$)", "steadystate_ramp_time=0"},
      {R"(^log_avg_msec=.*$)", "log_avg_msec=100"},
      {R"(^log_hist_msec=.*$)", "log_hist_msec=100"},
      {R"(^(write_\w+_log)=)", "$1=" + dir + "/"},
      {R"(^direct=1$)", direct_ok ? "direct=1" : "direct=0"},
      // The network pair on a port no other test uses.
      {R"(^port=\d+$)", "port=" + std::to_string(free_ports())},
  };
  std::string out = text;
  for (const rule& r : rules)
    out = std::regex_replace(out, std::regex(r.pattern, std::regex::multiline), r.with);
  return out;
}

bool direct_io_works(const std::string& dir) {
  const std::string path = dir + "/direct.probe";
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
  if (fd >= 0) close(fd);
  unlink(path.c_str());
  return fd >= 0;
}

std::vector<std::string> example_files() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(KIV_EXAMPLES))
    if (e.path().extension() == ".kiv") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(Examples, TheSetIsComplete) {
  const std::vector<std::string> files = example_files();
  EXPECT_GE(files.size(), 11u);
  for (const std::string& f : files) {
    const std::string text = read_file(f);
    // Each says what it is for before its first section.
    EXPECT_TRUE(!text.empty() && (text[0] == ';' || text[0] == '#')) << f;
  }
}

TEST(Examples, EachRunsShortAndExitsZero) {
  for (const std::string& path : example_files()) {
    const std::string name = std::filesystem::path(path).filename().string();
    SCOPED_TRACE(name);
    temp_dir dir;
    const std::string text = shrunk(read_file(path), dir.path(), direct_io_works(dir.path()));
    const std::string job = dir.path() + "/" + name;
    write_file(job, text);
    if (name.rfind("net", 0) == 0 && run_kiv({"--enghelp=net"}).status != 0) {
      GTEST_LOG_(INFO) << name << " skipped: no net engine in this build";
      continue;
    }
    run_result r;
    if (name == "client-server.kiv") {
      // Runs on a local server, whose job directory is dir.
      remote_server server(dir.path());
      ASSERT_TRUE(server.alive());
      r = run_kiv({server.client_arg(), job}, dir.path());
    } else {
      r = run_kiv({job}, dir.path());
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

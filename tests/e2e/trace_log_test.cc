// Recording a job's I/O into a trace and replaying it: the replay must hand
// the engine the recorded units (read from the "--debug=io" trace of each
// queued unit), on the recorded file or the redirect target, from a file or
// from standard input.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using unit = queued_unit;

// The unit lines of a version-3 trace.
std::vector<unit> trace_units(const std::string& text) {
  std::vector<unit> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long t;
    char file[4096], act[64];
    unit u;
    // A line counts as a unit only if all five fields convert. The header stops at the leading
    // number and yields 0, while the add, open and close lines end after the action and yield 3.
    // The widths are one less than the arrays, leaving room for the terminating null, and %s stops
    // at white space, so a path with a space would not parse.
    if (sscanf(line.c_str(), "%llu %4095s %63s %llu %llu", &t, file, act, &u.offset, &u.len) != 5)
      continue;
    std::string a = act;
    // These codes must agree with those of queued_units(), since the two lists are compared
    // directly.
    u.ddir = a == "read" ? 0 : a == "write" ? 1 : a == "sync" ? 3 : -1;
    u.file = file;
    v.push_back(u);
  }
  return v;
}

class TraceLog : public ::testing::Test {
 protected:
  std::string path(const char* name) { return dir_.path() + "/" + name; }

  // Records a random-write job over data into trace; returns its trace text.
  std::string record(const std::string& data, const std::string& trace) {
    run_result r = run_kiv({"--name=rec", "--filename=" + data, "--rw=randwrite", "--bs=4k",
                            "--size=64k", "--ioengine=psync", "--write_iolog=" + trace},
                           dir_.path());
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(trace);
  }

  // gtest builds a new fixture for each test, so no test sees another's traces.
  temp_dir dir_;
};

TEST_F(TraceLog, RecordedTraceReplaysTheSameUnits) {
  std::string data = path("data"), trace = path("w.log");
  std::string text = record(data, trace);
  ASSERT_EQ(text.rfind("kiv version 3 iolog\n", 0), 0u) << text;
  EXPECT_TRUE(contains(text, " " + data + " add\n")) << text;
  EXPECT_TRUE(contains(text, " " + data + " open\n")) << text;
  EXPECT_TRUE(contains(text, " " + data + " close\n")) << text;
  std::vector<unit> written = trace_units(text);
  // 64 KiB in 4 KiB blocks makes 16 writes.
  ASSERT_EQ(written.size(), 16u) << text;
  for (const unit& u : written) {
    EXPECT_EQ(u.ddir, 1);
    EXPECT_EQ(u.len, 4096u);
  }

  run_result r = run_kiv({"--name=rep", "--read_iolog=" + trace, "--ioengine=psync", "--debug=io"},
                         dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Vector equality is ordered, so the replay must also keep the random order of the recording.
  EXPECT_EQ(queued_units(r.out), written);
}

TEST_F(TraceLog, RedirectSendsEveryUnitToTheTarget) {
  std::string trace = path("w.log"), other = path("other");
  std::vector<unit> written = trace_units(record(path("data"), trace));
  // With no units recorded, the size check and the loop below would pass without testing anything.
  ASSERT_FALSE(written.empty());
  // 65536 bytes are the 64k of the recorded job, so each recorded offset lies within the target.
  write_file(other, std::string(65536, 'x'));

  run_result r = run_kiv({"--name=rep", "--read_iolog=" + trace, "--replay_redirect=" + other,
                          "--ioengine=psync", "--debug=io"},
                         dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<unit> got = queued_units(r.out);
  // Fatal, because the loop indexes written by the size of got.
  ASSERT_EQ(got.size(), written.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].file, other);
    EXPECT_EQ(got[i].offset, written[i].offset);
  }
}

TEST_F(TraceLog, ReplaysFromStandardInput) {
  std::string data = path("data");
  write_file(data, std::string(65536, 'y'));
  // Version 2 lines carry no leading time, so trace_units() would skip them and the expected units
  // are spelled out. Offset 8192 comes before 0 so that a replay in offset order would fail.
  std::string trace = "kiv version 2 iolog\n" + data + " add\n" + data + " open\n" + data +
                      " read 8192 4096\n" + data + " read 0 4096\n" + data + " close\n";
  run_result r = run_kiv_stdin({"--name=stdin", "--read_iolog=-", "--ioengine=psync", "--debug=io"},
                               trace, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<unit> want = {{0, 8192, 4096, data}, {0, 0, 4096, data}};
  EXPECT_EQ(queued_units(r.out), want);
}

TEST_F(TraceLog, UnreadableTraceFailsTheJob) {
  run_result r =
      run_kiv({"--name=bad", "--read_iolog=" + path("missing"), "--ioengine=psync"}, dir_.path());
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out + r.err, "fopen read iolog")) << r.out << r.err;
}

}  // namespace

/*
 * Tests trace recording, parsing, chunked reading and replay timing. Replay tests write a trace
 * text to a temporary file, run init_iolog on a job that reads it, and drain the queue through
 * read_iolog_get to compare the units handed out. Messages are checked by swapping the global
 * output streams for a memory buffer. The rate and delay arithmetic is tested from tables, calling
 * the helpers directly with prepared job state.
 */
#include "io/trace_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "files/file.h"
#include "io/fill_test_job.h"
#include "io/io_u.h"
#include "job/thread_data.h"
#include "os/gettime.h"

namespace {

// Collects normal and error output while alive.
class output_capture {
 public:
  // Both streams go to one buffer, so texts from either are found together. It has to be
  // constructed before the job whose messages are wanted.
  output_capture() : out_(f_out), err_(f_err) {
    f_ = open_memstream(&buf_, &len_);
    f_out = f_err = f_;
  }
  ~output_capture() {
    f_out = out_;
    f_err = err_;
    // The buffer belongs to the caller once the stream is closed, so it is freed last.
    fclose(f_);
    free(buf_);
  }
  std::string text() {
    // open_memstream brings buf_ and len_ up to date on a flush or close, hence the flush before
    // reading them.
    fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  FILE* out_;
  FILE* err_;
  FILE* f_;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// mkstemp serves to get an unused name. Its file is removed at once, and the tagged path returned
// has not been created.
std::string temp_path(const char* tag) {
  char tmpl[] = "/tmp/kiv_trace_XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  unlink(tmpl);
  return std::string(tmpl) + tag;
}

void write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

// A file that cannot be opened reads as empty, so the comparison in the test fails instead of the
// helper.
std::string read_text(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// A diskless job that replays the trace text given to it.
class replay_job {
 public:
  // The trace has to be on disk before init() opens it. The 1m size is the base to which the
  // trace's bytes are added.
  replay_job(const std::string& trace, std::vector<std::string> opts = {})
      : path_(temp_path(".log")) {
    write_text(path_, trace);
    opts.push_back("read_iolog=" + path_);
    opts.push_back("size=1m");
    job_ = std::make_unique<fill_test::job>(opts);
  }
  ~replay_job() {
    // The destructor body runs before the members go, so the job still exists when its trace is
    // closed.
    read_iolog_close(td());
    unlink(path_.c_str());
  }
  thread_data* td() { return job_->td(); }
  bool init() { return init_iolog(td()); }
  // Hands out every queued unit: (ddir, offset, len, file name).
  struct got {
    int ddir;
    uint64_t offset;
    uint64_t len;
    std::string file;
  };
  std::vector<got> drain() {
    std::vector<got> v;
    for (;;) {
      io_u u{};
      u.acct_ddir = -1;
      // Stops on exhaustion and on a failed open alike; td->done is set in both cases.
      if (read_iolog_get(td(), &u)) break;
      v.push_back({u.ddir, u.offset, u.buflen, u.file->file_name});
      // Gives back the reference read_iolog_get took, since no engine completes these units.
      put_file(td(), u.file);
    }
    return v;
  }

 private:
  std::string path_;
  std::unique_ptr<fill_test::job> job_;
};

// The add lines come from init_iolog itself, one per file of the job, ahead of anything the test
// logs.
TEST(TraceLogWrite, RecordsHeaderFilesUnitsAndFileActions) {
  std::string path = temp_path(".w");
  fill_test::job j({"write_iolog=" + path, "size=64k", "filename=/tmp/a:/tmp/b"});
  ASSERT_TRUE(j.ok());
  thread_data* td = j.td();
  ASSERT_TRUE(init_iolog(td));
  io_u u{};
  u.file = j.file(1);
  u.ddir = DDIR_WRITE;
  u.offset = 8192;
  u.buflen = 4096;
  log_io_u(td, &u);
  // A sync has no range, yet its line keeps both number columns, because the parser tells units
  // from file actions by the field count.
  u.ddir = DDIR_SYNC;
  u.offset = 0;
  u.buflen = 0;
  log_io_u(td, &u);
  log_file(td, j.file(0), KIV_LOG_OPEN_FILE);
  log_file(td, j.file(0), KIV_LOG_CLOSE_FILE);
  write_iolog_close(td);

  std::vector<std::string> want = {
      "kiv version 3 iolog", "/tmp/a add",  "/tmp/b add",  "/tmp/b write 8192 4096",
      "/tmp/b sync 0 0",     "/tmp/a open", "/tmp/a close"};
  std::string text = read_text(path);
  unlink(path.c_str());
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Every line but the header starts with a time stamp in µs.
    if (!lines.empty()) {
      char* end;
      strtoull(line.c_str(), &end, 10);
      // Parsing must stop at the space after the digits, which shows that the stamp is a plain
      // number. It is cut off because its value varies.
      ASSERT_EQ(*end, ' ') << line;
      line = end + 1;
    }
    lines.push_back(line);
  }
  EXPECT_EQ(lines, want);
}

TEST(TraceLogWrite, UnwritableTraceFailsTheJob) {
  fill_test::job j({"write_iolog=/nonexistent/dir/trace", "size=64k"});
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE(init_iolog(j.td()));
  // init_iolog records a general EINVAL after the specific error; the first one must survive.
  EXPECT_EQ(j.td()->error, ENOENT);
  EXPECT_NE(std::string(j.td()->verror).find("fopen write iolog"), std::string::npos);
  // Closing after a failed open must cope with a stream and buffer that were never set.
  write_iolog_close(j.td());
}

TEST(TraceLogRead, Version3ParsesFilesUnitsAndDirection) {
  replay_job r(
      "kiv version 3 iolog\n"
      "0 /tmp/x add\n"
      "5 /tmp/x open\n"
      "10 /tmp/x read 4096 8192\n"
      "20 /tmp/x read 0 512\n"
      "30 /tmp/x close\n");
  ASSERT_TRUE(r.init());
  thread_data* td = r.td();
  ASSERT_EQ(td->files_index, 1u);
  EXPECT_STREQ(td->files[0]->file_name, "/tmp/x");
  EXPECT_EQ(td->o.nr_files, 1u);
  // Only reads: the job reads, whatever its options said.
  EXPECT_EQ(td->o.td_ddir, static_cast<unsigned int>(TD_DDIR_READ));
  EXPECT_EQ(td->o.max_bs[DDIR_READ], 8192u);
  // The option's 1m plus the two reads of 8192 and 512 bytes.
  EXPECT_EQ(td->o.size, (1u << 20) + 8192u + 512u);
  // The open and close entries produce no units. The last call applies the trailing close before
  // it finds the queue empty, which the final check relies on.
  auto got = r.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ddir, DDIR_READ);
  EXPECT_EQ(got[0].offset, 4096u);
  EXPECT_EQ(got[0].len, 8192u);
  EXPECT_EQ(got[1].offset, 0u);
  EXPECT_TRUE(td->done);
  EXPECT_FALSE(td->files[0]->flags & KIV_FILE_open);
}

// One kind of bad line each: a missing field, an unknown operation, a trim, an unknown file
// action, a wait in version 3 and a file that was not added. Reading must go on to the good last
// line.
TEST(TraceLogRead, BadLinesAreSkippedWithTheirMessages) {
  output_capture cap;
  replay_job r(
      "kiv version 3 iolog\n"
      "0 /tmp/y add\n"
      "1 /tmp/y write 0\n"
      "2 /tmp/y frob 0 4096\n"
      "3 /tmp/y trim 0 4096\n"
      "4 /tmp/y rename\n"
      "5 /tmp/y wait 0 0\n"
      "6 /tmp/z write 0 4096\n"
      "7 /tmp/y write 4096 4096\n");
  ASSERT_TRUE(r.init());
  std::string text = cap.text();
  for (const char* msg : {"bad iolog3: 1 /tmp/y write 0\n", "kiv: bad iolog file action: frob\n",
                          "bad ddir: 2\n", "kiv: bad iolog file action: rename\n",
                          "iolog: ignoring wait command with version 3 for file /tmp/y\n",
                          "bad iolog3: 6 /tmp/z write 0 4096\n"})
    EXPECT_NE(text.find(msg), std::string::npos) << msg << " in\n" << text;
  // Skipped lines do not count towards the direction, so the single good write decides it.
  EXPECT_EQ(r.td()->o.td_ddir, static_cast<unsigned int>(TD_DDIR_WRITE));
  auto got = r.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offset, 4096u);
}

// Covers the three ways to fail, by header, by an empty file and by having no I/O, next to a
// version 2 trace that works.
TEST(TraceLogRead, HeadersAndEmptyTraces) {
  const struct {
    const char* trace;
    bool ok;
    const char* msg;
  } cases[] = {
      {"kiv version 1 iolog\n/tmp/q add\n", false, "kiv: iolog version 1 is no longer supported\n"},
      {"something else\n", false, "kiv: iolog version 1 is no longer supported\n"},
      {"", false, "kiv: unable to read iolog\n"},
      // Nothing to replay.
      {"kiv version 3 iolog\n0 /tmp/q add\n", false, nullptr},
      {"kiv version 2 iolog\n/tmp/q add\n/tmp/q read 0 4096\n", true, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a message from an earlier one cannot satisfy the check.
    output_capture cap;
    replay_job r(c.trace);
    EXPECT_EQ(r.init(), c.ok) << c.trace;
    if (c.msg) {
      EXPECT_NE(cap.text().find(c.msg), std::string::npos) << c.trace;
    }
    if (!c.ok) {
      // A trace with nothing to replay prints no message of its own, but init_iolog still records
      // an error.
      EXPECT_NE(r.td()->error, 0) << c.trace;
    }
  }
}

TEST(TraceLogRead, ScaleAlignAndRedirect) {
  replay_job r(
      "kiv version 3 iolog\n"
      "0 /tmp/p1 add\n"
      "0 /tmp/p2 add\n"
      "1 /tmp/p1 write 12288 4096\n"
      "2 /tmp/p2 write 8191 4096\n",
      {"replay_scale=2", "replay_align=4096", "replay_redirect=/tmp/dev0"});
  ASSERT_TRUE(r.init());
  // The redirect target is added once, not once per traced file.
  ASSERT_EQ(r.td()->files_index, 1u);
  auto got = r.drain();
  ASSERT_EQ(got.size(), 2u);
  // 12288 / 2 is 6144, rounded down to 4096.
  EXPECT_EQ(got[0].offset, 4096u);
  // 8191 / 2 is 4095, which lies below the first boundary and becomes 0.
  EXPECT_EQ(got[1].offset, 0u);
  EXPECT_EQ(got[0].file, "/tmp/dev0");
  EXPECT_EQ(got[1].file, "/tmp/dev0");
}

TEST(TraceLogRead, ReadOnlySkipsWritesAndSaysHowMany) {
  output_capture cap;
  // read_only is global to the process, so it is put back before the first assertion that could
  // leave the test early.
  bool saved = read_only;
  read_only = true;
  replay_job r(
      "kiv version 2 iolog\n"
      "/tmp/ro add\n"
      "/tmp/ro write 0 4096\n"
      "/tmp/ro read 0 4096\n"
      "/tmp/ro write 4096 4096\n"
      "/tmp/ro write 8192 4096\n",
      {"name=rojob"});
  bool ok = r.init();
  read_only = saved;
  ASSERT_TRUE(ok);
  EXPECT_NE(cap.text().find("kiv: <rojob> skips replay of 3 writes due to read-only\n"),
            std::string::npos);
  // The three skipped writes are not tallied, which leaves a job that just reads.
  EXPECT_EQ(r.td()->o.td_ddir, static_cast<unsigned int>(TD_DDIR_READ));
  EXPECT_EQ(r.drain().size(), 1u);
}

TEST(TraceLogRead, ChunkedReadingReplaysTheWholeTrace) {
  std::string trace = "kiv version 3 iolog\n0 /tmp/c add\n";
  // With the add line this makes 58 entries, so the first chunk of ten cannot hold them all.
  // Stalling is off to keep the recorded times from adding waits.
  for (int i = 0; i < 57; i++)
    trace += std::to_string(i) + " /tmp/c read " + std::to_string(i * 4096) + " 4096\n";
  replay_job r(trace, {"read_iolog_chunked=1", "replay_no_stall=1"});
  ASSERT_TRUE(r.init());
  // The first chunk is ten entries (the add among them).
  EXPECT_EQ(iolog_queued(r.td()), 10u);
  // Draining has to trigger the refills itself; a lost or repeated chunk would show in the count
  // or the offsets.
  auto got = r.drain();
  ASSERT_EQ(got.size(), 57u);
  for (int i = 0; i < 57; i++) EXPECT_EQ(got[i].offset, static_cast<uint64_t>(i) * 4096);
}

// The next chunk holds about a second's worth at the rate seen, bounded by
// kMaxIologChunk however small the time since the last refill and however
// many entries the last plan asked for (at the end of a trace each refill
// plans more than the last one got).
TEST(TraceLogRead, ChunkSizeStaysInRange) {
  const struct {
    uint64_t highmark, current, elapsed_ms;
    uint64_t min, max;
  } cases[] = {
      {10, 5, 1000, 0, 1},  // 5 consumed in about a second: 5 more, minus 5 queued
      {10, 0, 0, kMaxIologChunk, kMaxIologChunk},
      {~0ULL >> 1, 3, 0, kMaxIologChunk, kMaxIologChunk},
      {~0ULL, 0, 1000, kMaxIologChunk, kMaxIologChunk},
      {5, 9, 0, 0, 0},  // more queued than planned: nothing consumed
  };
  for (const auto& c : cases) {
    fill_test::job j({"size=64k"});
    ASSERT_TRUE(j.ok());
    thread_data* td = j.td();
    td->io_log_highmark = c.highmark;
    td->io_log_current = c.current;
    kiv_gettime(&td->io_log_highmark_time);
    // Dating the last refill back stands in for elapsed time, so the test need not sleep.
    td->io_log_highmark_time.tv_sec -= static_cast<time_t>(c.elapsed_ms / 1000);
    uint64_t items = iolog_items_to_fetch(td);
    EXPECT_GE(items, c.min) << c.highmark << "/" << c.current;
    EXPECT_LE(items, c.max) << c.highmark << "/" << c.current;
  }
}

TEST(TraceLogRead, RefillsAtTheEndOfATraceKeepTheirPlanInRange) {
  std::string trace = "kiv version 3 iolog\n0 /tmp/c add\n";
  for (int i = 0; i < 5; i++)
    trace += std::to_string(i) + " /tmp/c read " + std::to_string(i * 4096) + " 4096\n";
  replay_job r(trace, {"read_iolog_chunked=1", "replay_no_stall=1"});
  ASSERT_TRUE(r.init());
  EXPECT_EQ(r.drain().size(), 5u);
  // Asking again after the end must keep returning 1. Each call plans another refill that finds
  // nothing, so the plan looks wholly consumed and the rate estimate climbs.
  for (int i = 0; i < 10; i++) {
    io_u u{};
    EXPECT_EQ(read_iolog_get(r.td(), &u), 1);
  }
  // With an empty queue the highmark is just the number of items planned, which the bound on a
  // chunk limits.
  EXPECT_LE(r.td()->io_log_highmark, kMaxIologChunk + 10);
}

TEST(TraceLogTiming, DelaysFollowTheTimeScaleAndStallRules) {
  const struct {
    unsigned int scale;
    bool no_stall;
    std::vector<uint64_t> times;
    std::vector<uint64_t> delays;
  } cases[] = {
      {100, false, {100, 300, 600}, {0, 200, 300}},
      {200, false, {100, 300, 700}, {0, 100, 200}},
      {50, false, {0, 10}, {0, 20}},
      // Time going backwards gives no delay but becomes the new reference.
      {100, false, {500, 100, 150}, {0, 0, 50}},
      {100, true, {0, 1000, 5000}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    // A new job for each case, because the previous time stamp is kept in the job.
    fill_test::job j({"size=64k", "replay_time_scale=" + std::to_string(c.scale),
                      std::string("replay_no_stall=") + (c.no_stall ? "1" : "0")});
    ASSERT_TRUE(j.ok());
    std::vector<uint64_t> got;
    // The first delay is 0 for lack of a predecessor. At scale 50 a gap of 10 becomes 10 * 100 /
    // 50 = 20, half speed.
    for (uint64_t t : c.times) got.push_back(delay_since_ttime(j.td(), t));
    EXPECT_EQ(got, c.delays) << "scale " << c.scale;
  }
}

// The third case works out as 1000 - 200 - 300 = 500. The offset stays 200 there, as iolog_delay
// sets it anew after sleeping.
TEST(TraceLogTiming, WaitCarriesOversleepToTheNextDelay) {
  const struct {
    uint64_t d, since_issue, offset_in;
    uint64_t wait, offset_out;
  } cases[] = {
      {1000, 0, 0, 1000, 0},
      {1000, 300, 0, 700, 0},
      {1000, 300, 200, 500, 200},
      {1000, 1500, 0, 0, 0},
      // An oversleep larger than the delay is used up by it.
      {100, 0, 250, 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t off = c.offset_in;
    EXPECT_EQ(iolog_wait_usec(c.d, c.since_issue, &off), c.wait) << c.d << "/" << c.since_issue;
    EXPECT_EQ(off, c.offset_out);
  }
}

TEST(TraceLogTiming, ReplayHonoursRecordedSpacing) {
  replay_job r(
      "kiv version 3 iolog\n"
      "0 /tmp/t add\n"
      "0 /tmp/t read 0 4096\n"
      "40000 /tmp/t read 4096 4096\n",
      {"replay_time_scale=200"});
  ASSERT_TRUE(r.init());
  timespec start{};
  kiv_gettime(&start);
  // Delays count from last_issue, so it must not predate the measurement, or the time already
  // passed would shorten the wait. The add entry stamps it again during the drain, still later
  // than start.
  kiv_gettime(&r.td()->last_issue);
  EXPECT_EQ(r.drain().size(), 2u);
  // 40 ms at double speed: at least 20 ms.
  EXPECT_GE(utime_since_now(&start), 20000u);
}

}  // namespace

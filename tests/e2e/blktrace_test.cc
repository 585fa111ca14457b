// Replaying and merging kernel block traces: the fixture writes small binary
// traces (48-byte records, payloads, notify records, either byte order) and
// checks the units the replay queues ("--debug=io"), the merged order, and
// that damaged traces fail with the file and the record's offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using unit = queued_unit;

const uint32_t kMagic = 0x65617407;  // magic and version 7
const uint32_t kQueue = 1, kComplete = 8;
// The category sits in the upper 16 bits and the action in the lower 16, so the two are combined
// with |: kQueue | kWrite is 0x00020001.
const uint32_t kRead = 1 << 16, kWrite = 2 << 16, kFlush = 4 << 16, kNotify = 1024 << 16;
const uint32_t kDev = (8u << 20) | 16;  // 8:16

// One record before encoding. pdu and magic come last and have defaults, so a brace list can stop
// after action. The payload length is taken from pdu.size(), and a test can damage a single record
// by setting its magic.
struct trace_rec {
  uint64_t time_ns;
  uint64_t sector;
  uint32_t bytes;
  uint32_t action;
  std::string pdu = "";
  uint32_t magic = kMagic;
};

// Appends the bytes of v to out, reversed when swap is set. sizeof(T) decides how many bytes go
// out, so callers name T explicitly: a plain 0 would otherwise be written as a 4-byte int where
// the field is 2 bytes wide.
template <typename T>
void put(std::string* out, T v, bool swap) {
  unsigned char b[sizeof(T)];
  memcpy(b, &v, sizeof(T));
  if (swap)
    for (size_t i = 0; i < sizeof(T) / 2; i++) std::swap(b[i], b[sizeof(T) - 1 - i]);
  out->append(reinterpret_cast<char*>(b), sizeof(T));
}

// The records as the kernel's tracer writes them, in this machine's byte
// order or the other one.
std::string trace(const std::vector<trace_rec>& recs, bool swap = false) {
  std::string out;
  uint32_t seq = 0;
  for (const trace_rec& r : recs) {
    // The order and widths of these calls are the record layout: 4+4+8+8+4+4+4+4+4+2+2 makes 48
    // bytes. The offsets in the damaged cases and the merged file size below depend on that sum.
    put<uint32_t>(&out, r.magic, swap);
    put<uint32_t>(&out, seq++, swap);
    put<uint64_t>(&out, r.time_ns, swap);
    put<uint64_t>(&out, r.sector, swap);
    put<uint32_t>(&out, r.bytes, swap);
    put<uint32_t>(&out, r.action, swap);
    put<uint32_t>(&out, 1234, swap);  // pid
    put<uint32_t>(&out, kDev, swap);
    put<uint32_t>(&out, 0, swap);  // cpu
    put<uint16_t>(&out, 0, swap);  // error
    // The payload follows its record directly and is copied as it is; only its 16-bit length is
    // swapped. The next record starts 48 plus that length further on.
    put<uint16_t>(&out, static_cast<uint16_t>(r.pdu.size()), swap);
    out += r.pdu;
  }
  return out;
}

class Blktrace : public ::testing::Test {
 protected:
  std::string path(const char* name) { return dir_.path() + "/" + name; }

  // The replay target is 1 MiB, which covers the furthest unit in these tests: sector 200 is byte
  // 102400, plus 512 bytes.
  void SetUp() override { write_file(path("data"), std::string(1 << 20, 'x')); }

  // Units go to the data file instead of the recorded device 8:16, without the recorded waiting.
  // The io debug output has to stay on, because queued_units takes the units from it.
  run_result replay(const std::string& trace_file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--name=rep",       "--read_iolog=" + trace_file, "--replay_redirect=" + path("data"),
        "--ioengine=psync", "--replay_no_stall=1",        "--debug=io"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_kiv(args, dir_.path());
  }

  temp_dir dir_;
};

// Queue events replay; completions, notifications and payloads do not.
const std::vector<trace_rec> kMixed = {
    {1000, 8, 4096, kQueue | kWrite, "pdu-bytes"},
    {2000, 0, 0, kNotify, std::string(40, 'n')},
    {3000, 8, 4096, kComplete | kWrite},
    {4000, 64, 8192, kQueue | kRead},
    {5000, 0, 0, kQueue | kFlush},
    {6000, 128, 512, kQueue | kWrite},
};

TEST_F(Blktrace, ReplayIssuesTheQueuedOffsetsLengthsAndDirections) {
  // The fields are direction (0 read, 1 write, 3 flush), byte offset, length and file. Sectors
  // count 512 bytes, so sector 64 becomes offset 32768.
  const std::vector<unit> want = {{1, 4096, 4096, path("data")},
                                  {0, 32768, 8192, path("data")},
                                  {3, 0, 0, path("data")},
                                  {1, 65536, 512, path("data")}};
  for (bool swap : {false, true}) {
    write_file(path("t.bin"), trace(kMixed, swap));
    run_result r = replay(path("t.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<unit> got = queued_units(r.out);
    EXPECT_EQ(got, want) << "swapped=" << swap << "\n" << r.out;
  }
}

struct damaged_case {
  const char* what;
  // A plain function pointer, so the lambdas in the cases must stay captureless.
  std::string (*make)();
  const char* message;
};

// The parameter comes through WithParamInterface because Blktrace already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class BlktraceDamaged : public Blktrace, public ::testing::WithParamInterface<damaged_case> {};

TEST_P(BlktraceDamaged, FailsNamingTheFileAndOffset) {
  write_file(path("t.bin"), GetParam().make());
  run_result r = replay(path("t.bin"));
  EXPECT_NE(r.status, 0) << GetParam().what;
  // The temporary path is known only at run time, so each case holds just the text that follows
  // it.
  EXPECT_TRUE(contains(r.err, "kiv: " + path("t.bin") + GetParam().message)) << r.err;
}

// The offsets follow from kMixed: the first record takes 48 + 9 bytes, so the second starts at 57;
// that one takes 48 + 40, so the third starts at 145. The truncated case keeps only 20 bytes of
// the third.
INSTANTIATE_TEST_SUITE_P(
    Blktrace, BlktraceDamaged,
    ::testing::Values(
        damaged_case{"truncated", [] { return trace(kMixed).substr(0, 48 * 2 + 9 + 40 + 20); },
                     ": truncated block trace record at offset 145\n"},
        damaged_case{"bad magic",
                     [] {
                       std::vector<trace_rec> v = kMixed;
                       v[1].magic = 0x12345678;
                       return trace(v);
                     },
                     ": bad block trace magic 0x12345678 at offset 57\n"},
        damaged_case{"payload past the end",
                     [] {
                       std::string t = trace({{1000, 8, 4096, kQueue | kWrite, "pdu"}});
                       // Two of the three payload bytes remain. The 48-byte record itself is
                       // whole, so the error is about the payload and not a truncated record.
                       return t.substr(0, t.size() - 1);
                     },
                     ": block trace record at offset 0 has 3 payload bytes past the end\n"}));

TEST_F(Blktrace, MergeInterleavesTracesByScaledTimeAndRepeatsThem) {
  // a: reads at 0, 10 and 20 ms; b: writes at 5 and 15 ms.
  write_file(path("a.bin"), trace({{1000000, 0, 4096, kQueue | kRead},
                                   {11000000, 8, 4096, kQueue | kRead},
                                   {21000000, 16, 4096, kQueue | kRead}}));
  write_file(path("b.bin"),
             trace({{7000000, 100, 512, kQueue | kWrite}, {17000000, 200, 512, kQueue | kWrite}}));
  const std::string traces = path("a.bin") + ":" + path("b.bin");
  const std::string d = path("data");
  struct merge_case {
    std::vector<std::string> opts;
    std::vector<unit> want;
  } cases[] = {
      {{},
       {{0, 0, 4096, d},
        {1, 51200, 512, d},
        {0, 4096, 4096, d},
        {1, 102400, 512, d},
        {0, 8192, 4096, d}}},
      // b at twice its recorded spacing: 0 and 20 ms.
      {{"--merge_blktrace_scalars=100:200"},
       {{0, 0, 4096, d},
        {1, 51200, 512, d},
        {0, 4096, 4096, d},
        {0, 8192, 4096, d},
        {1, 102400, 512, d}}},
      // b twice: 0, 10, then 10, 20 ms.
      {{"--merge_blktrace_iters=1:2"},
       {{0, 0, 4096, d},
        {1, 51200, 512, d},
        {0, 4096, 4096, d},
        {1, 102400, 512, d},
        {1, 51200, 512, d},
        {0, 8192, 4096, d},
        {1, 102400, 512, d}}},
  };
  // Each case merges in one run and replays the result in a second. Where times are equal, the
  // trace named first comes first: in the scaled case both have a unit at 20 ms, and a's read at
  // 8192 precedes b's write at 102400.
  for (const merge_case& c : cases) {
    std::vector<std::string> args = {"--name=m", "--read_iolog=" + traces,
                                     "--merge_blktrace_file=" + path("m.bin"),
                                     "--merge-blktrace-only"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    run_result r = run_kiv(args, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // These traces have no payloads, so the merged file is 48 bytes per unit: 240 for five units,
    // 336 for seven.
    EXPECT_EQ(read_file(path("m.bin")).size(), 48 * c.want.size());
    r = replay(path("m.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(queued_units(r.out), c.want) << c.opts.size();
  }
}

TEST_F(Blktrace, JobWithAMergeFileReplaysTheMergedTrace) {
  // Each trace's time line starts at its first record: a at 0 and 4 us,
  // b at 0 and 2 us.
  write_file(path("a.bin"),
             trace({{1000, 0, 4096, kQueue | kRead}, {5000, 8, 4096, kQueue | kRead}}));
  write_file(path("b.bin"),
             trace({{9000, 16, 4096, kQueue | kWrite}, {11000, 24, 4096, kQueue | kWrite}}));
  run_result r =
      replay(path("a.bin") + ":" + path("b.bin"), {"--merge_blktrace_file=" + path("m.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string d = path("data");
  // Both of b's writes fall between a's reads, at 0 and 2 us against 0 and 4 us. Ordering by the
  // raw times would put both reads first, since 1000 and 5000 are below 9000.
  const std::vector<unit> want = {
      {0, 0, 4096, d}, {1, 8192, 4096, d}, {1, 12288, 4096, d}, {0, 4096, 4096, d}};
  EXPECT_EQ(queued_units(r.out), want) << r.out;
}

}  // namespace

// Verification as a user runs it: write jobs that check what they wrote,
// later read jobs that check a file, corrupted and misplaced blocks, and the
// verify state files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

constexpr unsigned int kBlock = 4096;
constexpr unsigned int kSize = 256 * 1024;

// Every verify type of the option, with the options it needs.
struct vtype {
  const char* job;  // job and file name
  const char* opts;
  const char* report;  // name in "...: verify failed at file" (null: checks nothing)
  long kib = kSize / 1024;
};
const vtype kTypes[] = {
    {"md5", "verify=md5", "md5"},
    {"crc64", "verify=crc64", "crc64"},
    {"crc32", "verify=crc32", "crc32"},
    {"crc32c", "verify=crc32c", "crc32c"},
    {"crc32ci", "verify=crc32c-intel", "crc32c"},
    {"crc16", "verify=crc16", "crc16"},
    {"crc7", "verify=crc7", "crc7"},
    {"sha1", "verify=sha1", "sha1"},
    {"sha256", "verify=sha256", "sha256"},
    {"sha512", "verify=sha512", "sha512"},
    {"sha3_224", "verify=sha3-224\nsize=64k", "sha3-224", 64},  // the slowest hash: a smaller file
    {"sha3_256", "verify=sha3-256\nsize=64k", "sha3-256", 64},  // the slowest hash: a smaller file
    {"sha3_384", "verify=sha3-384\nsize=64k", "sha3-384", 64},  // the slowest hash: a smaller file
    {"sha3_512", "verify=sha3-512\nsize=64k", "sha3-512", 64},  // the slowest hash: a smaller file
    {"xxhash", "verify=xxhash", "xxhash"},
    {"pattern", "verify=pattern\nverify_pattern=0xdeadbeef", "pattern"},
    {"hdrpattern", "verify_pattern=\"kiv\"%o", "pattern"},
    {"meta", "verify=meta", nullptr},
    {"null", "verify=null", nullptr},
};

// One job per type, each on its own file, run together; prefix names the
// jobs, so that several sets can work on the same files in one run.
const char kGlobal[] = "[global]\nioengine=psync\nbs=4k\nsize=256k\n";
std::string jobs(const std::string& prefix, const std::string& opts) {
  std::ostringstream s;
  for (const vtype& t : kTypes)
    s << "[" << prefix << t.job << "]\nfilename=" << t.job << ".dat\n"
      << opts << "\n"
      << t.opts << "\n";
  return s.str();
}

run_result run_jobs(const temp_dir& dir, const std::string& name, const std::string& text,
                    std::vector<std::string> extra = {}) {
  std::string path = dir.path() + "/" + name;
  write_file(path, text);
  extra.push_back(path);
  return run_kiv(extra, dir.path());
}

// Terse lines: job name -> (error, read KiB).
struct terse_job {
  int error = -1;
  long read_kib = -1;
};
terse_job terse_for(const std::string& out, const std::string& job) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string field;
    while (std::getline(ls, field, ';')) f.push_back(field);
    if (f.size() > 6 && f[0] == "3" && f[2] == job) return {std::stoi(f[4]), std::stol(f[5])};
  }
  return {};
}

void flip_byte(const std::string& path, long at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x5a);
  f.seekp(at);
  f.write(&c, 1);
}

void copy_block(const std::string& path, long from, long to) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> b(kBlock);
  f.seekg(from);
  f.read(b.data(), kBlock);
  f.seekp(to);
  f.write(b.data(), kBlock);
}

// CRC-32C as the state files store it (no final inversion).
uint32_t crc32c(const std::vector<uint8_t>& v, size_t from) {
  uint32_t crc = 0xffffffff;
  for (size_t i = from; i < v.size(); i++) {
    crc ^= v[i];
    for (int k = 0; k < 8; k++) crc = crc & 1 ? (crc >> 1) ^ 0x82f63b78 : crc >> 1;
  }
  return crc;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::string s = read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& v) {
  write_file(path, std::string(v.begin(), v.end()));
}

// Writes every type's file and checks it in the same job, then checks the
// files again from read jobs and from verify_only jobs; then one corrupt
// byte per file makes every checking job fail with the report for its block.
TEST(Verify, EveryTypeChecksItsOwnWritesAndCatchesACorruptByte) {
  temp_dir dir;
  run_result w =
      run_jobs(dir, "write.kiv", kGlobal + jobs("", "rw=randwrite"), {"--output-format=terse"});
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  for (const vtype& t : kTypes) {
    terse_job j = terse_for(w.out, t.job);
    EXPECT_EQ(j.error, 0) << t.job;
    // The verification pass read everything back (null only pretends).
    if (std::string(t.job) != "null") {
      EXPECT_EQ(j.read_kib, t.kib) << t.job;
    }
  }
  EXPECT_TRUE(contains(w.out + w.err,
                       "kiv: sha512: verify=sha512 checks only the tail of each block; use sha256, "
                       "sha3-512 or crc32c for a full check\n"));

  // Read jobs check every read; verify_only jobs replay the writes without
  // doing them and read back what they would have written.
  const std::string check =
      kGlobal + jobs("r_", "rw=read") + jobs("v_", "rw=randwrite\nverify_only=1");
  run_result r = run_jobs(dir, "check.kiv", check, {"--output-format=terse"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const vtype& t : kTypes) {
    if (std::string(t.job) == "null") continue;
    EXPECT_EQ(terse_for(r.out, std::string("r_") + t.job).read_kib, t.kib) << t.job;
    EXPECT_EQ(terse_for(r.out, std::string("v_") + t.job).read_kib, t.kib) << t.job;
  }

  // The last byte of block 5 is covered by every checksum, sha512 included.
  const long bad_block = 5 * kBlock;
  for (const vtype& t : kTypes)
    flip_byte(dir.path() + "/" + t.job + ".dat", bad_block + kBlock - 1);
  run_result bad = run_jobs(dir, "check.kiv", check, {"--output-format=terse"});
  int failing = 0;
  for (const vtype& t : kTypes) {
    for (const char* prefix : {"r_", "v_"}) {
      terse_job j = terse_for(bad.out, prefix + std::string(t.job));
      if (!t.report) {
        EXPECT_EQ(j.error, 0) << t.job;
        continue;
      }
      failing++;
      EXPECT_EQ(j.error, EILSEQ) << prefix << t.job;
    }
    if (!t.report) continue;
    std::string msg = std::string(t.report) + ": verify failed at file " + t.job + ".dat offset " +
                      std::to_string(bad_block) + ", length 4096";
    EXPECT_TRUE(contains(bad.err, msg)) << msg;
  }
  EXPECT_EQ(bad.status, failing);
  EXPECT_TRUE(contains(bad.err, "kiv: got pattern '"));
  EXPECT_TRUE(contains(bad.err, "kiv: bad pattern block offset 4095\n"));  // no header
  EXPECT_TRUE(contains(bad.err, "kiv: bad pattern block offset 4055\n"));  // after 40 bytes
  EXPECT_TRUE(contains(bad.err, "       Expected CRC: "));
}

// Interval headers, a moved header, the backlog, verifier threads, a tree
// history, mixed block sizes and mixed reads and writes all verify their own
// writes: no error, and the reads include the verification pass.
TEST(Verify, VariantsOfTheWritePathPassTheirCheck) {
  temp_dir dir;
  const struct {
    const char* opts;
    long min_read_kib;
  } variants[] = {
      {"verify_interval=512", 256},
      {"verify_offset=64", 256},
      {"verify_backlog=8", 256},
      {"verify_async=2\niodepth=4\nioengine=sync", 256},
      {"norandommap=1\nloops=2", 256},  // a block written twice is read once
      {"bsrange=4k-16k", 256},
      {"experimental_verify=1\nrw=write", 256},
      // Half reads; the history gives the writes back in offset order.
      {"rw=randrw\nnorandommap=1", 160},
      {"rw=rw\nverify_pattern=0x1234", 256},
  };
  std::ostringstream s;
  s << "[global]\nioengine=psync\nbs=4k\nsize=256k\nrw=randwrite\nverify=crc32c\n";
  int n = 0;
  for (const auto& v : variants) {
    s << "[v" << n << "]\nfilename=v" << n << ".dat\n" << v.opts << "\n";
    n++;
  }
  run_result r = run_jobs(dir, "variants.kiv", s.str(), {"--output-format=terse"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (int i = 0; i < n; i++) {
    terse_job j = terse_for(r.out, "v" + std::to_string(i));
    EXPECT_EQ(j.error, 0) << variants[i].opts;
    EXPECT_GE(j.read_kib, variants[i].min_read_kib) << variants[i].opts;
  }
}

TEST(Verify, ABlockAtTheWrongOffsetIsCaughtByItsHeader) {
  temp_dir dir;
  const std::string job = "[b]\nioengine=psync\nbs=4k\nsize=256k\nfilename=b.dat\nverify=crc32c\n";
  ASSERT_EQ(run_jobs(dir, "w.kiv", job + "rw=write\n").status, 0);
  copy_block(dir.path() + "/b.dat", 2 * kBlock, 7 * kBlock);
  for (const char* extra : {"", "verify_async=2\n"}) {
    run_result r = run_jobs(dir, "r.kiv", job + "rw=read\n" + extra);
    EXPECT_NE(r.status, 0) << extra;
    EXPECT_TRUE(contains(r.err,
                         "verify: bad header offset 8192, wanted 28672 at file b.dat offset "
                         "28672, length 4096"))
        << r.err;
  }
}

TEST(Verify, DumpsTheReceivedAndTheRebuiltExpectedBlock) {
  temp_dir dir;
  const std::string job = "[d]\nioengine=psync\nbs=4k\nsize=64k\nfilename=d.dat\nverify=crc32c\n";
  ASSERT_EQ(run_jobs(dir, "w.kiv", job + "rw=write\n").status, 0);
  const std::string data = dir.path() + "/d.dat";
  const std::string original = read_file(data).substr(3 * kBlock, kBlock);
  flip_byte(data, 3 * kBlock + 1000);
  run_result r = run_jobs(dir, "r.kiv", job + "rw=read\nverify_dump=1\n");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out, "       received data dumped as d.dat.12288.received\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "       expected data dumped as d.dat.12288.expected\n"));
  EXPECT_EQ(read_file(dir.path() + "/d.dat.12288.received"),
            read_file(data).substr(3 * kBlock, kBlock));
  // Rebuilt from the header's seed: the same data after the 44-byte header
  // and checksum area (the header's time and sequence number are the read's).
  const std::string expected = read_file(dir.path() + "/d.dat.12288.expected");
  ASSERT_EQ(expected.size(), kBlock);
  EXPECT_EQ(expected.substr(44), original.substr(44));
  EXPECT_EQ(expected.substr(0, 24), original.substr(0, 24));  // magic, type, length, seed, offset
}

TEST(Verify, FailuresStillFailTheJobWhenTheyAreContinuedPast) {
  temp_dir dir;
  const std::string job = "[c]\nioengine=psync\nbs=4k\nsize=256k\nfilename=c.dat\nverify=md5\n";
  ASSERT_EQ(run_jobs(dir, "w.kiv", job + "rw=write\n").status, 0);
  flip_byte(dir.path() + "/c.dat", 3 * kBlock + 100);
  flip_byte(dir.path() + "/c.dat", 9 * kBlock + 100);
  run_result r = run_jobs(dir, "r.kiv", job + "rw=read\ncontinue_on_error=verify\n",
                          {"--output-format=terse"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(terse_for(r.out, "c").error, EILSEQ);
  EXPECT_EQ(terse_for(r.out, "c").read_kib, static_cast<long>(kSize / 1024));  // went on
  EXPECT_TRUE(contains(r.err, "offset 12288, length 4096"));
  EXPECT_TRUE(contains(r.err, "offset 36864, length 4096"));
}

TEST(Verify, SetUpRefusesLayoutsThatCannotWork) {
  temp_dir dir;
  const struct {
    const char* opts;
    const char* message;
  } cases[] = {
      {"verify=crc32c\nverify_offset=4090",
       "kiv: x: verify_offset=4090 leaves no room for the 44-byte verify header in 4096-byte "
       "blocks\n"},
      {"verify=md5\nverify_offset=40",
       "kiv: x: verify_offset=40 lies inside the 56-byte verify header\n"},
      {"verify=pattern", "kiv: x: verify=pattern needs a verify_pattern\n"},
  };
  for (const auto& c : cases) {
    run_result r = run_jobs(dir, "x.kiv",
                            std::string("[x]\nioengine=psync\nbs=4k\nsize=64k\nrw=write\n"
                                        "filename=x.dat\n") +
                                c.opts + "\n");
    EXPECT_NE(r.status, 0) << c.opts;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
}

// A write that stopped early leaves a file shorter than the job's size; the
// verify_only run that checks it must read it as it is, not lay it out anew.
TEST(Verify, AShortFileOfAnEarlierRunIsCheckedNotLaidOutAgain) {
  temp_dir dir;
  const std::string job =
      "[sw]\nioengine=psync\nbs=4k\nsize=256k\nfilename=s.dat\nverify=crc32c\nrw=write\n";
  ASSERT_EQ(run_jobs(dir, "w.kiv", job + "number_ios=20\ndo_verify=0\n").status, 0);
  const std::string data = dir.path() + "/s.dat";
  const std::string written = read_file(data);
  ASSERT_EQ(written.size(), 20u * kBlock);

  const std::string state = dir.path() + "/local-sw-0-verify.state";
  const std::string saved = read_file(state);

  // With the saved state the check stops where the writes stopped; it
  // writes nothing, so it leaves that state as it was for the next check.
  run_result r;
  for (int check = 0; check < 2; check++) {
    r = run_jobs(dir, "v.kiv", job + "verify_only=1\nverify_state_load=1\n",
                 {"--output-format=terse"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(terse_for(r.out, "sw").read_kib, 80);
    EXPECT_EQ(read_file(data), written);
    EXPECT_EQ(read_file(state), saved);
  }

  // Without it the blocks that were never written fail the job; the file
  // still holds what was written. An engine that completes the reads past
  // the end with nothing transferred fails them too.
  for (const char* engine : {"", "ioengine=libaio\n"}) {
    r = run_jobs(dir, "v.kiv", job + "verify_only=1\n" + engine, {"--output-format=terse"});
    EXPECT_NE(r.status, 0) << engine;
    EXPECT_EQ(read_file(data), written);
  }
  EXPECT_TRUE(
      contains(r.err, "verify: short read at file s.dat offset 81920, length 4096: 0 bytes read\n"))
      << r.err;
}

// The backlog's reads come between the writes; a verify_only run, whose
// writes are not done, must still read back every block, the first ones too.
TEST(Verify, AVerifyOnlyRunWithABacklogChecksEveryBlock) {
  temp_dir dir;
  const std::string job =
      "[bl]\nioengine=psync\nbs=4k\nsize=256k\nfilename=bl.dat\nverify=crc32c\nrw=write\n"
      "verify_backlog=8\n";
  ASSERT_EQ(run_jobs(dir, "w.kiv", job).status, 0);
  run_result r = run_jobs(dir, "v.kiv", job + "verify_only=1\n", {"--output-format=terse"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(terse_for(r.out, "bl").read_kib, static_cast<long>(kSize / 1024));

  flip_byte(dir.path() + "/bl.dat", 1000);
  r = run_jobs(dir, "v.kiv", job + "verify_only=1\n");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "crc32c: verify failed at file bl.dat offset 0, length 4096"))
      << r.err;
}

TEST(Verify, SavedStateIsLoadedAndATamperedFileIsRefused) {
  temp_dir dir;
  const std::string job = "[sv]\nioengine=psync\nbs=4k\nsize=256k\nfilename=s.dat\nverify=crc32c\n";
  ASSERT_EQ(run_jobs(dir, "w.kiv", job + "rw=write\ndo_verify=0\n").status, 0);
  const std::string state = dir.path() + "/local-sv-0-verify.state";
  std::vector<uint8_t> good = read_bytes(state);
  // Header, the 152-byte record and one completion slot (iodepth 1, 1 file).
  ASSERT_EQ(good.size(), 24u + 152 + 16);
  EXPECT_EQ(good[0], 3);
  EXPECT_EQ(good[24 + 16], kSize / kBlock);  // numberio: the issued writes
  EXPECT_EQ(good[24 + 152 + 9], 0xf0);       // last completed write: offset 0x3f000

  const std::string load = job + "rw=read\nverify_state_load=1\n";
  run_result r = run_jobs(dir, "r.kiv", load);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  std::vector<uint8_t> bad = good;
  bad[24 + 100] ^= 1;  // in the name, under the CRC
  write_bytes(state, bad);
  r = run_jobs(dir, "r.kiv", load);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "kiv: verify state is corrupt\n")) << r.err;

  // Counts that do not fit the record, with the CRC made to match.
  bad = good;
  bad[24 + 0] = 200;  // completions
  uint32_t crc = crc32c(bad, 24);
  for (int i = 0; i < 8; i++) bad[16 + i] = i < 4 ? static_cast<uint8_t>(crc >> (8 * i)) : 0;
  write_bytes(state, bad);
  r = run_jobs(dir, "r.kiv", load);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "kiv: verify state does not add up")) << r.err;

  bad = good;
  bad[0] = 2;
  write_bytes(state, bad);
  r = run_jobs(dir, "r.kiv", load);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "kiv: unsupported (2) version in verify state header\n"));
}

}  // namespace

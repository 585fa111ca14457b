/*
 * Tests buffer filling, duplicates, the working set, scrambling and the choice of write action on
 * jobs built in memory. The fixture seeds its generators with constants, so each run sees the same
 * data and the same duplicate decisions. Tests of partial dedupe copy dedupe_state before filling
 * and replay its draws, which tells them which buffers must be duplicates.
 */
#include "io/buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "io/io_u.h"
#include "job/thread_data.h"
#include "lib/rand.h"

namespace {

// A writing job with its buffer generators seeded as job creation does.
class BufferJob : public ::testing::Test {
 protected:
  void SetUp() override {
    td_.thread_number = 1;
    td_.o.min_bs[DDIR_WRITE] = 4096;
    init_rand_seed(&td_.buf_state, 0x1234, false);
    // Gives a duplicate that comes before the first unique buffer a valid state to replay.
    td_.buf_state_prev = td_.buf_state;
    init_rand_seed(&td_.dedupe_state, 0x5678, false);
    init_rand_seed(&td_.dedupe_working_set_index_state, 0x9abc, false);
  }

  // n buffers of len bytes, each filled as a write would be.
  std::vector<std::string> fill(unsigned int n, unsigned long long len = 4096) {
    std::vector<std::string> v;
    std::string buf(len, '\0');
    for (unsigned int i = 0; i < n; i++) {
      // The same storage is refilled each time and push_back keeps a copy, so the results stay
      // independent.
      fill_io_buffer(&td_, buf.data(), td_.o.min_bs[DDIR_WRITE], len);
      v.push_back(buf);
    }
    return v;
  }

  thread_data td_;
};

// Random data from the buffer generator: its 8-byte words never repeat
// (single bytes may well be zero, so they say little).
bool random_words(const std::string& s, size_t from, size_t to) {
  std::set<std::string> words;
  for (size_t i = from; i + 8 <= to; i += 8) words.insert(s.substr(i, 8));
  // The set drops repeated words, so a full count proves that all of them differ. The range should
  // be a multiple of 8 bytes long.
  return words.size() == (to - from) / 8 && !words.count(std::string(8, '\0'));
}

size_t zero_bytes(const std::string& s, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; i++) n += s[i] == 0;
  return n;
}

TEST_F(BufferJob, DefaultIsRandomAndNeverRepeats) {
  std::vector<std::string> v = fill(8);
  // Each fill moves buf_state on, so eight fills leave eight distinct strings.
  EXPECT_EQ(std::set<std::string>(v.begin(), v.end()).size(), 8u);
  EXPECT_TRUE(random_words(v[0], 0, 4096));
}

TEST_F(BufferJob, ZerosAndPattern) {
  td_.o.zero_buffers = 1;
  EXPECT_EQ(zero_bytes(fill(1)[0], 0, 4096), 4096u);
  // The pattern wins over zero_buffers.
  const char pat[] = {'\xde', '\xad', '\xbe', '\xef'};
  memcpy(td_.o.buffer_pattern, pat, 4);
  td_.o.buffer_pattern_bytes = 4;
  // 4099 is not a multiple of 4, so the last three bytes check a pattern that is cut short.
  std::string s = fill(1, 4099)[0];
  for (size_t i = 0; i < s.size(); i++) ASSERT_EQ(s[i], pat[i % 4]) << i;
}

TEST_F(BufferJob, Compress75With4kChunks) {
  td_.o.compress_percentage = 75;
  td_.o.compress_chunk = 4096;
  for (const std::string& s : fill(4, 8192)) {
    for (size_t chunk = 0; chunk < 8192; chunk += 4096) {
      // 75 percent of 4096 is 3072 zero bytes after 1024 random ones, and the second chunk repeats
      // that split rather than the buffer being split once.
      EXPECT_TRUE(random_words(s, chunk, chunk + 1024));
      EXPECT_EQ(zero_bytes(s, chunk + 1024, chunk + 4096), 3072u);
    }
  }
}

TEST_F(BufferJob, CompressChunksFollowTheSmallerOfChunkAndWriteMinimum) {
  td_.o.compress_percentage = 50;
  td_.o.compress_chunk = 1024;  // below the 4 KiB write minimum: 1 KiB chunks
  std::string s = fill(1)[0];
  for (size_t c = 0; c < 4096; c += 1024) {
    // At 50 percent each 1024-byte chunk is half random and half zeros. With 4096-byte chunks the
    // zeros would all lie in the last 2048 bytes.
    EXPECT_TRUE(random_words(s, c, c + 512)) << c;
    EXPECT_EQ(zero_bytes(s, c + 512, c + 1024), 512u) << c;
  }
  // No chunk and no write minimum: the whole buffer is one chunk, and the
  // fill ends (it used to spin on empty chunks).
  td_.o.compress_chunk = 0;
  td_.o.min_bs[DDIR_WRITE] = 0;
  s = fill(1, 3000)[0];
  // The single chunk of 3000 bytes is split in half.
  EXPECT_EQ(zero_bytes(s, 1500, 3000), 1500u);
  // A compress_chunk larger than what is left never runs past the buffer.
  td_.o.compress_chunk = 8192;
  // The 64 extra bytes lie beyond the length passed to the fill, so an overrun would change them.
  std::string guard(4096 + 64, 'g');
  fill_io_buffer(&td_, guard.data(), 0, 4096);
  EXPECT_EQ(guard.substr(4096), std::string(64, 'g'));
}

TEST_F(BufferJob, Dedupe100GivesOneBuffer) {
  td_.o.dedupe_percentage = 100;
  std::vector<std::string> v = fill(16);
  // One distinct string means that the generator was rewound after each fill.
  EXPECT_EQ(std::set<std::string>(v.begin(), v.end()).size(), 1u);
}

TEST_F(BufferJob, DedupeRepeatCopiesTheLatestUniqueBuffer) {
  td_.o.dedupe_percentage = 50;
  td_.o.dedupe_mode = DEDUPE_MODE_REPEAT;
  // Replay the duplicate decisions with a copy of the dedupe generator.
  frand_state decide = td_.dedupe_state;
  std::vector<std::string> v = fill(400);
  unsigned int dups = 0;
  std::set<std::string> uniques;
  const std::string* latest = nullptr;
  for (const std::string& s : v) {
    // Makes the same draw as get_buf_state, once per buffer and in the same order, so dup matches
    // the decision taken inside the fill.
    bool dup = rand_between(&decide, 1, 100) <= 50;
    // A duplicate drawn before any unique buffer has nothing to be compared with yet; the size
    // check at the end covers it.
    if (dup && latest) {
      EXPECT_EQ(s, *latest);
      dups++;
    } else if (!dup) {
      EXPECT_TRUE(uniques.insert(s).second) << "a unique buffer repeats";
      latest = &s;
    }
  }
  // About 200 of 400 are expected; the bounds leave a margin of 50 on either side.
  EXPECT_GT(dups, 150u);
  EXPECT_LT(dups, 250u);
  // Duplicates before the first unique buffer repeat the one that follows.
  std::set<std::string> all(v.begin(), v.end());
  EXPECT_EQ(all.size(), uniques.size());
}

TEST_F(BufferJob, WorkingSetPageCount) {
  td_.o.size = 100ULL << 20;
  td_.o.dedupe_working_set_percentage = 5;
  // 5 percent of 100 MiB is 5 MiB, or 1280 pages of 4096 bytes.
  EXPECT_EQ(dedupe_working_set_pages(&td_), 1280u);
  td_.o.size = 64 << 10;
  // 5 percent of 64 KiB is 3276 bytes, less than one page.
  EXPECT_EQ(dedupe_working_set_pages(&td_), 0u);
  // No overflow for sizes near 2^64.
  td_.o.size = ~0ULL;
  td_.o.dedupe_working_set_percentage = 100;
  // Multiplying before dividing by 100 would wrap here; at 100 percent the result must be the full
  // size in pages.
  EXPECT_EQ(dedupe_working_set_pages(&td_), ~0ULL / 4096);
}

// The builder takes a plain function pointer, which cannot carry captured state, so the job is
// reached through this variable.
thread_data* only_job_storage;
thread_data* only_job(int i) { return i == 0 ? only_job_storage : nullptr; }

TEST_F(BufferJob, WorkingSetDuplicatesAreItsPages) {
  td_.o.size = 1 << 20;
  td_.o.dedupe_working_set_percentage = 10;  // 25 pages
  td_.o.dedupe_percentage = 60;
  td_.o.dedupe_mode = DEDUPE_MODE_WORKING_SET;
  only_job_storage = &td_;
  ASSERT_EQ(build_dedupe_working_set(&td_, false, 1, only_job), 0);
  ASSERT_EQ(td_.dedupe_working_set_states.num_unique_pages, 25u);

  // The pages are the first 25 unique buffers the job would write.
  thread_data plain = td_;
  // Building the set did not advance td_.buf_state, so this copy starts at page 0.
  plain.o.dedupe_percentage = 0;
  plain.o.compress_percentage = 0;
  std::vector<std::string> pages;
  std::string buf(4096, '\0');
  for (int i = 0; i < 25; i++) {
    // Same chunking as a dedupe fill: 512-byte chunks, one seed each.
    for (int c = 0; c < 8; c++)
      fill_random_buf_percentage(&plain.buf_state, buf.data() + c * 512, 0, 512, 512, nullptr, 0);
    pages.push_back(buf);
  }
  std::set<std::string> set(pages.begin(), pages.end());
  // Guards the membership test below: repeated pages would make the set smaller than the count
  // suggests.
  ASSERT_EQ(set.size(), 25u);

  frand_state decide = td_.dedupe_state;
  unsigned int dups = 0;
  for (const std::string& s : fill(200)) {
    if (rand_between(&decide, 1, 100) <= 60) {
      // Unique buffers are not looked up, because the job's first ones are generated from the same
      // states as the pages.
      EXPECT_TRUE(set.count(s)) << "a duplicate outside the working set";
      dups++;
    }
  }
  // About 120 duplicates are expected, so the loop is known to have checked a fair number of them.
  EXPECT_GT(dups, 80u);

  // A copied record does not share the set.
  thread_data copy = td_;
  EXPECT_EQ(copy.dedupe_working_set_states.states, nullptr);
  EXPECT_EQ(copy.dedupe_working_set_states.num_unique_pages, 0u);
}

TEST_F(BufferJob, GlobalWorkingSetTakesTurnsOverJobSeeds) {
  // Static, so the lambda can use the jobs without a capture and still convert to a function
  // pointer.
  static thread_data jobs[2];
  for (int i = 0; i < 2; i++) {
    jobs[i] = thread_data{};
    jobs[i].thread_number = i + 1;
    jobs[i].o = td_.o;
    jobs[i].o.size = 8 * 4096;
    jobs[i].o.dedupe_working_set_percentage = 100;  // 8 pages
    jobs[i].o.dedupe_percentage = 50;
    jobs[i].o.dedupe_mode = DEDUPE_MODE_WORKING_SET;
    // Different seeds make it visible which job a page came from.
    init_rand_seed(&jobs[i].buf_state, 100 + i, false);
  }
  auto job = [](int i) -> thread_data* { return i >= 0 && i < 2 ? &jobs[i] : nullptr; };
  // The set is built for the second job, so the turn order starts at index 1 and wraps to 0.
  ASSERT_EQ(build_dedupe_working_set(&jobs[1], true, 2, job), 0);
  const thread_data::dedupe_working_set& ws = jobs[1].dedupe_working_set_states;
  ASSERT_EQ(ws.num_unique_pages, 8u);
  // Pages 0-3 come from job 2's own seed, pages 4-7 from job 1's (wrapping).
  EXPECT_EQ(memcmp(&ws.states[0], &jobs[1].buf_state, sizeof(frand_state)), 0);
  EXPECT_EQ(memcmp(&ws.states[4], &jobs[0].buf_state, sizeof(frand_state)), 0);
  // Page 5 is one page into the first job's sequence, so its state is that job's seed advanced by
  // one page of draws, two for each chunk.
  frand_state s = jobs[0].buf_state;
  for (int i = 0; i < 8 * 2; i++) __rand(&s);  // 8 chunks of 512 bytes per page
  EXPECT_EQ(memcmp(&ws.states[5], &s, sizeof(frand_state)), 0);
  // The static records outlive the test, so they are put back to their initial state.
  for (int i = 0; i < 2; i++) jobs[i] = thread_data{};
}

// Each refused row breaks one rule: size not given, two files, 50 + 51 above 100, or a set smaller
// than a page. The accepted rows sit beside them: 50 + 50 is just allowed, and the 64 KiB job
// passes once it wants no duplicates.
TEST(DedupeWorkingSet, Refusals) {
  struct {
    unsigned long long size;
    bool size_set;
    unsigned int nr_files, ws_pct, dedupe_pct;
    bool refused;
  } cases[] = {
      {1 << 20, true, 1, 5, 50, false},  {1 << 20, false, 1, 5, 50, true},
      {1 << 20, true, 2, 5, 50, true},   {1 << 20, true, 1, 50, 51, true},
      {1 << 20, true, 1, 50, 50, false}, {64 << 10, true, 1, 5, 50, true},
      {64 << 10, true, 1, 5, 0, false},
  };
  for (const auto& c : cases) {
    thread_data td;
    td.o.dedupe_mode = DEDUPE_MODE_WORKING_SET;
    td.o.size = c.size;
    if (c.size_set)
      for (uint64_t& w : td.o.set_options) w = ~0ULL;  // every option counts as given
    td.o.nr_files = c.nr_files;
    td.o.dedupe_working_set_percentage = c.ws_pct;
    td.o.dedupe_percentage = c.dedupe_pct;
    EXPECT_EQ(check_dedupe_working_set(&td), c.refused ? 1 : 0)
        << c.size << " " << c.nr_files << " " << c.ws_pct << " " << c.dedupe_pct;
  }
}

struct scramble_case {
  unsigned long long len;
  unsigned int blocks;  // whole 512-byte blocks changed
};

class Scramble : public ::testing::TestWithParam<scramble_case> {};

TEST_P(Scramble, StampsEveryWholeBlock) {
  const scramble_case& c = GetParam();
  // No stamped value contains the byte 0xaa, so counting that byte later finds exactly the
  // untouched ones.
  std::vector<unsigned char> buf(c.len, 0xaa);
  io_u u{};
  u.buf = buf.data();
  u.buflen = c.len;
  // A multiple of 8, so the low three bits of the nanoseconds alone choose the word.
  u.offset = 1 << 20;
  u.buf_filled_len = c.len;
  u.start_time.tv_sec = 0x1122334455LL;
  u.start_time.tv_nsec = 0x7ffffffb;  // low bits 011 with offset bits 000: word 3
  io_u_scramble(&u);
  for (unsigned int b = 0; b < c.blocks; b++) {
    const unsigned char* p = buf.data() + b * 512;
    uint64_t off, sec, nsec;
    memcpy(&off, p + 3 * 64, 8);
    memcpy(&sec, p + 48, 8);
    memcpy(&nsec, p + 56, 8);
    // The stored offset grows by 512 per block, so blocks of one unit differ from each other.
    EXPECT_EQ(off, (1ULL << 20) + b * 512);
    EXPECT_EQ(sec, 0x1122334455ULL);
    EXPECT_EQ(nsec, 0x7ffffffbULL);
    size_t untouched = 0;
    for (size_t i = 0; i < 512; i++) untouched += p[i] == 0xaa;
    EXPECT_EQ(untouched, 512u - 24u);
  }
  // For 1000 bytes this covers the 488 that follow the one whole block.
  for (size_t i = c.blocks * 512; i < c.len; i++) ASSERT_EQ(buf[i], 0xaa) << i;
  // A unit with no whole block returns before the reset, so its data still counts as filled.
  EXPECT_EQ(u.buf_filled_len, c.blocks ? 0u : c.len);
}

// A block with a tail, one byte too few, exactly one block, and several blocks.
INSTANTIATE_TEST_SUITE_P(Lengths, Scramble,
                         ::testing::Values(scramble_case{1000, 1}, scramble_case{511, 0},
                                           scramble_case{512, 1}, scramble_case{4096, 8}));

TEST(Scramble, NanosecondsAreSignExtendedFromTheLow32Bits) {
  std::vector<unsigned char> buf(512);
  io_u u{};
  u.buf = buf.data();
  u.buflen = 512;
  // Not block aligned, to show that the offset is stored as it is, without rounding.
  u.offset = 5;
  u.start_time.tv_nsec = 0x80000002;  // k = (2 ^ 5) & 7 = 7
  io_u_scramble(&u);
  uint64_t nsec, off;
  memcpy(&nsec, buf.data() + 56, 8);
  memcpy(&off, buf.data() + 7 * 64, 8);
  EXPECT_EQ(nsec, 0xffffffff80000002ULL);
  EXPECT_EQ(off, 5u);
}

// Compression or verification turns scrambling off, while the refill flag wins over whatever else
// is set.
TEST(BufWriteAction, FromFlags) {
  struct {
    unsigned long flags;
    unsigned char want;
  } cases[] = {
      {0, BUF_WRITE_KEEP},
      {TD_F_SCRAMBLE_BUFFERS, BUF_WRITE_SCRAMBLE},
      {TD_F_SCRAMBLE_BUFFERS | TD_F_COMPRESS, BUF_WRITE_KEEP},
      {TD_F_SCRAMBLE_BUFFERS | TD_F_DO_VERIFY, BUF_WRITE_KEEP},
      {TD_F_REFILL_BUFFERS | TD_F_SCRAMBLE_BUFFERS, BUF_WRITE_REFILL},
      {TD_F_REFILL_BUFFERS | TD_F_COMPRESS, BUF_WRITE_REFILL},
  };
  for (const auto& c : cases) {
    thread_data td;
    td.flags = c.flags;
    EXPECT_EQ(choose_buf_write_action(&td), c.want) << c.flags;
  }
}

TEST(FillIoUnit, MarksTheDataStale) {
  thread_data td;
  td.o.zero_buffers = 1;
  // 600 bytes is not a multiple of the 512 passed as write minimum; the plain zero fill ignores
  // that minimum and covers the full length.
  std::vector<char> buf(600, 'x');
  io_u u{};
  u.buf = buf.data();
  u.buf_filled_len = 600;
  // u.buflen is still 0 here, so the fill length must come from the last argument.
  io_u_fill_buffer(&td, &u, 512, 600);
  EXPECT_EQ(u.buf_filled_len, 0u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(600, '\0'));
}

}  // namespace

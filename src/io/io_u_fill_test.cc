#include "io/io_u_fill.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "files/file.h"
#include "io/fill_test_job.h"
#include "io/io_u.h"
#include "io/io_u_test_util.h"
#include "io/ioengine_ops.h"
#include "job/thread_data.h"
#include "jobfile/options.h"
#include "lib/axmap.h"
#include "lib/rand.h"
#include "options/option_set.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

using fill_test::job;
using fill_test::unit;

std::vector<uint64_t> offsets(const std::vector<unit>& v) {
  std::vector<uint64_t> o;
  for (const unit& u : v) o.push_back(u.offset);
  return o;
}

struct random_case {
  const char* what;
  std::vector<std::string> opts;
};

class FillRandom : public ::testing::TestWithParam<random_case> {};

// A pass of random I/O with a random map or LFSR uses each block once and
// then the file is done.
TEST_P(FillRandom, TouchesEveryBlockExactlyOnce) {
  std::vector<std::string> opts = {"size=1m", "bs=4k"};
  opts.insert(opts.end(), GetParam().opts.begin(), GetParam().opts.end());
  job j(opts);
  ASSERT_TRUE(j.ok());
  int last;
  std::vector<unit> v = j.run(1000, &last);
  EXPECT_EQ(last, 1);
  ASSERT_EQ(v.size(), 256U);
  std::set<uint64_t> seen;
  for (const unit& u : v) {
    EXPECT_EQ(u.offset % (4 * KiB), 0U);
    EXPECT_EQ(u.len, 4 * KiB);
    EXPECT_LT(u.offset, MiB);
    seen.insert(u.offset);
  }
  EXPECT_EQ(seen.size(), 256U);
  EXPECT_TRUE(j.file()->flags & KIV_FILE_done);
}

INSTANTIATE_TEST_SUITE_P(
    Fill, FillRandom,
    ::testing::Values(random_case{"randread", {"rw=randread"}},
                      random_case{"randwrite", {"rw=randwrite"}},
                      random_case{"lfsr", {"rw=randread", "random_generator=lfsr"}},
                      random_case{"lfsr randwrite", {"rw=randwrite", "random_generator=lfsr"}},
                      random_case{"tausworthe64",
                                  {"rw=randread", "random_generator=tausworthe64"}}));

TEST(Fill, RandomOffsetsAreTheKnownSequenceAndSkipUsedBlocks) {
  // Thread 1 with randrepeat: the offset generator is seeded with
  // 0xb1899bed; its draws give blocks 15, 189, 215, 120, 102 and 215 again,
  // which is taken, so the next free block, 216, is used.
  job j({"rw=randread", "size=1m", "bs=4k"});
  ASSERT_TRUE(j.ok());
  std::vector<uint64_t> want = {15, 189, 215, 120, 102, 216};
  for (uint64_t& b : want) b *= 4 * KiB;
  EXPECT_EQ(offsets(j.run(6)), want);

  job other({"rw=randread", "size=1m", "bs=4k"}, 2);
  std::vector<uint64_t> want2 = {65 * 4 * KiB, 46 * 4 * KiB, 153 * 4 * KiB};
  EXPECT_EQ(offsets(other.run(3)), want2);
}

TEST(Fill, SeedsRepeatUnlessTold) {
  auto first = [](const std::vector<std::string>& opts) {
    job j(opts);
    EXPECT_TRUE(j.ok());
    return offsets(j.run(64));
  };
  std::vector<std::string> base = {"rw=randrw", "size=64m", "bs=4k", "bsrange=4k-64k"};
  EXPECT_EQ(first(base), first(base));
  std::vector<std::string> seeded = base;
  seeded.push_back("randseed=1234");
  EXPECT_EQ(first(seeded), first(seeded));
  EXPECT_NE(first(seeded), first(base));
  std::vector<std::string> unseeded = base;
  unseeded.push_back("randrepeat=0");
  EXPECT_NE(first(unseeded), first(unseeded));
}

TEST(Fill, SeedSlotsFollowRandseedAndTheJobNumber) {
  job j({"rw=randread", "size=1m"}, 2);
  ASSERT_TRUE(j.ok());
  const uint64_t* s = j.td()->rand_seeds;
  EXPECT_EQ(s[0], 0xa4f014d15b780112ULL);
  EXPECT_EQ(s[1], 0x545ecc42b2560113ULL);
  EXPECT_EQ(s[3], 0xf75e443b60120115ULL);
  EXPECT_EQ(s[20], 0xd0c353c824d00126ULL);
  // Random offsets of repeatable jobs come from the job number alone.
  EXPECT_EQ(s[KIV_RAND_BLOCK_OFF], 2ULL * 0xb1899bedU & 0xffffffffULL);

  job all({"rw=randread", "size=1m", "allrandrepeat=1"}, 2);
  EXPECT_EQ(all.td()->rand_seeds[5], (2ULL * 0xb1899bedU + 5) & 0xffffffffULL);
}

struct seq_case {
  const char* what;
  std::vector<std::string> opts;
  size_t units;
  std::vector<uint64_t> want_kib;
  int last;  // result of the call after the units (-1: not checked)
};

class FillSequential : public ::testing::TestWithParam<seq_case> {};

TEST_P(FillSequential, VisitsOffsetsInOrder) {
  const seq_case& c = GetParam();
  job j(c.opts);
  ASSERT_TRUE(j.ok());
  int last;
  std::vector<unit> v = j.run(c.units, &last);
  std::vector<uint64_t> got = offsets(v);
  for (uint64_t& o : got) o /= KiB;
  EXPECT_EQ(got, c.want_kib);
  if (c.last >= 0) {
    j.run(1, &last);
    EXPECT_EQ(last, c.last);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fill, FillSequential,
    ::testing::Values(
        seq_case{"read", {"rw=read", "bs=4k", "size=16k"}, 10, {0, 4, 8, 12}, 1},
        seq_case{"hole", {"rw=read:4k", "bs=4k", "size=16k"}, 5, {0, 8, 0, 8, 0}, -1},
        seq_case{"write hole", {"rw=write:8k", "bs=4k", "size=32k"}, 4, {0, 12, 24, 0}, -1},
        seq_case{"backwards", {"rw=read:-8k", "bs=4k", "size=16k"}, 5, {0, 8, 4, 0, 8}, -1},
        // Time-based single-file jobs start over at the end.
        seq_case{"time based",
                 {"rw=read", "bs=4k", "size=16k", "time_based", "runtime=1"},
                 6,
                 {0, 4, 8, 12, 0, 4},
                 -1},
        seq_case{"offset", {"rw=read", "bs=4k", "size=16k", "offset=8k"}, 10, {8, 12}, 1}));

// Holes wrap within the job's region, not at the file's size: with an
// offset and a size below the file size the walk stays in its 16 KiB.
TEST(Fill, HolesWrapToTheRegionStart) {
  job j({"rw=read:4k", "bs=4k", "size=16k"});
  ASSERT_TRUE(j.ok());
  kiv_file* f = j.file();
  f->real_file_size = MiB;
  f->file_offset = 64 * KiB;
  f->io_size = 16 * KiB;
  kiv_file_reset(j.td(), f);
  std::vector<uint64_t> got = offsets(j.run(5));
  for (uint64_t& o : got) o /= KiB;
  EXPECT_EQ(got, (std::vector<uint64_t>{64, 72, 64, 72, 64}));
}

TEST(Fill, SequencerCountsUnitsPerRandomOffset) {
  // randread:4: every fourth unit draws a new offset, the three after it
  // continue sequentially from it.
  job seq({"rw=randread:4", "bs=4k", "size=1m"});
  ASSERT_TRUE(seq.ok());
  std::vector<unit> v = seq.run(12);
  ASSERT_EQ(v.size(), 12U);
  for (size_t i = 0; i < 12; i += 4) {
    EXPECT_FALSE(v[i].flags & IO_U_F_BUSY_OK);
    for (size_t k = 1; k < 4; k++) {
      EXPECT_EQ(v[i + k].offset, v[i].offset + k * 4 * KiB);
      EXPECT_TRUE(v[i + k].flags & IO_U_F_BUSY_OK);
    }
  }

  // identical: the unit after each random one repeats its offset.
  job ident({"rw=randread:2", "rw_sequencer=identical", "bs=4k", "size=1m"});
  ASSERT_TRUE(ident.ok());
  v = ident.run(8);
  ASSERT_EQ(v.size(), 8U);
  std::set<uint64_t> distinct;
  for (size_t i = 0; i < 8; i += 2) {
    EXPECT_EQ(v[i + 1].offset, v[i].offset);
    distinct.insert(v[i].offset);
  }
  EXPECT_EQ(distinct.size(), 4U);
}

TEST(Fill, PercentageRandomMixesSequentialUnits) {
  job j({"rw=randread", "percentage_random=25", "bs=4k", "size=64m", "norandommap"});
  ASSERT_TRUE(j.ok());
  std::vector<unit> v = j.run(4000);
  size_t sequential = 0;
  for (size_t i = 1; i < v.size(); i++)
    if (v[i].offset == v[i - 1].offset + 4 * KiB) sequential++;
  EXPECT_NEAR(static_cast<double>(sequential) / static_cast<double>(v.size()), 0.75, 0.03);
}

TEST(Fill, RwmixGivesTheAskedShare) {
  struct {
    const char* mix;
    double reads;
    double tolerance;
  } cases[] = {{"rwmixread=70", 0.70, 0.02},
               {"rwmixwrite=10", 0.90, 0.02},
               {"rwmixread=100", 1.0, 0},
               {"rwmixread=0", 0.0, 0}};
  for (const auto& c : cases) {
    job j({"rw=randrw", c.mix, "bs=4k", "size=256m", "norandommap"});
    ASSERT_TRUE(j.ok());
    std::vector<unit> v = j.run(20000);
    ASSERT_EQ(v.size(), 20000U);
    size_t reads = 0;
    for (const unit& u : v) reads += u.ddir == DDIR_READ;
    EXPECT_NEAR(static_cast<double>(reads) / 20000.0, c.reads, c.tolerance) << c.mix;
  }
}

TEST(Fill, SyncsFollowEveryNthWriteNeverTwiceInARow) {
  struct {
    const char* opt;
    int kind;
  } cases[] = {{"fsync=4", DDIR_SYNC}, {"fdatasync=3", DDIR_DATASYNC}};
  for (const auto& c : cases) {
    job j({"rw=write", c.opt, "bs=4k", "size=1m"});
    ASSERT_TRUE(j.ok());
    std::vector<unit> v = j.run(20);
    unsigned int n = c.kind == DDIR_SYNC ? 4 : 3;
    unsigned int writes = 0;
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i].ddir == DDIR_WRITE) {
        writes++;
        continue;
      }
      EXPECT_EQ(v[i].ddir, c.kind);
      EXPECT_EQ(writes % n, 0U);
      ASSERT_GT(i, 0U);
      EXPECT_EQ(v[i - 1].ddir, DDIR_WRITE);
    }
    EXPECT_EQ(v[n].ddir, c.kind) << c.opt;
  }
}

// write_barrier 3: the writes issued after the 3rd, 6th, ... write are
// barriers, and only with an engine that honours them.
TEST(Fill, EveryNthWriteIsABarrierOnEnginesThatHaveThem) {
  for (bool engine_has_barriers : {true, false}) {
    job j({"rw=write", "write_barrier=3", "bs=4k", "size=1m"});
    ASSERT_TRUE(j.ok());
    if (engine_has_barriers)
      j.td()->flags |= static_cast<unsigned long>(KIV_BARRIER) << TD_ENG_FLAG_SHIFT;
    std::vector<unit> v = j.run(10);
    ASSERT_EQ(v.size(), 10U);
    for (size_t i = 0; i < v.size(); i++) {
      bool want = engine_has_barriers && i && i % 3 == 0;
      EXPECT_EQ((v[i].flags & IO_U_F_BARRIER) != 0, want) << i;
    }
  }
}

// A sync still in flight, or a read after it, must not bring the same sync
// back: one sync per fsync-th write count.
TEST(Fill, QueuedSyncIsChosenOncePerWriteCount) {
  for (const char* rw : {"rw=write", "rw=rw"}) {
    job j({rw, "fsync=4", "bs=4k", "size=4m"});
    ASSERT_TRUE(j.ok());
    std::vector<unit> v = j.run(400, nullptr, true);
    unsigned int writes = 0, syncs = 0;
    for (const unit& u : v) {
      if (u.ddir == DDIR_WRITE) writes++;
      if (u.ddir == DDIR_SYNC) {
        syncs++;
        EXPECT_EQ(writes % 4, 0U) << rw;
      }
    }
    EXPECT_EQ(syncs, writes / 4) << rw;
  }
}

TEST(Fill, TrimwriteTrimsThenWritesEachBlock) {
  job j({"rw=trimwrite", "bs=4k", "size=16k"});
  ASSERT_TRUE(j.ok());
  std::vector<unit> v = j.run(8);
  ASSERT_EQ(v.size(), 8U);
  for (size_t i = 0; i < 8; i += 2) {
    EXPECT_EQ(v[i].ddir, DDIR_TRIM);
    EXPECT_EQ(v[i + 1].ddir, DDIR_WRITE);
    EXPECT_EQ(v[i].offset, i / 2 * 4 * KiB);
    EXPECT_EQ(v[i + 1].offset, v[i].offset);
  }
}

TEST(Fill, RandTrimwriteWritesTheBlockJustTrimmed) {
  job j({"rw=randtrimwrite", "bs=4k", "size=64k"});
  ASSERT_TRUE(j.ok());
  std::vector<unit> v = j.run(16);
  ASSERT_EQ(v.size(), 16U);
  for (size_t i = 0; i < 16; i += 2) {
    EXPECT_EQ(v[i].ddir, DDIR_TRIM);
    EXPECT_EQ(v[i + 1].ddir, DDIR_WRITE);
    EXPECT_EQ(v[i + 1].offset, v[i].offset);
  }
}

TEST(Fill, BsrangeDrawsEachMultipleAlike) {
  job j({"rw=randread", "bsrange=4k-16k", "size=256m", "norandommap"});
  ASSERT_TRUE(j.ok());
  std::map<uint64_t, int> lens;
  for (const unit& u : j.run(8000)) lens[u.len]++;
  ASSERT_EQ(lens.size(), 4U);
  for (uint64_t l : {4 * KiB, 8 * KiB, 12 * KiB, 16 * KiB})
    EXPECT_NEAR(lens[l] / 8000.0, 0.25, 0.03) << l;
}

TEST(Fill, UnalignedBlockSizesNeedNotBeMultiples) {
  job j({"rw=randread", "bsrange=1000-3000", "bs_unaligned", "size=64m", "norandommap"});
  ASSERT_TRUE(j.ok());
  bool odd = false;
  for (const unit& u : j.run(200)) {
    EXPECT_GE(u.len, 1000U);
    EXPECT_LE(u.len, 3000U);
    odd |= u.len % 1000 != 0;
  }
  EXPECT_TRUE(odd);
}

TEST(Fill, BssplitFallsBackToWhatFitsAtTheEnd) {
  job j({"rw=read", "bssplit=4k/50:64k/50", "size=68k"});
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j.td()->o.min_bs[DDIR_READ], 4 * KiB);
  EXPECT_EQ(j.td()->o.max_bs[DDIR_READ], 64 * KiB);
  int last;
  std::vector<unit> v = j.run(100, &last);
  EXPECT_EQ(last, 1);
  uint64_t next = 0;
  for (const unit& u : v) {
    EXPECT_EQ(u.offset, next);
    EXPECT_TRUE(u.len == 4 * KiB || u.len == 64 * KiB);
    next = u.offset + u.len;
  }
  EXPECT_EQ(next, 68 * KiB);
}

TEST(Fill, RandomMapCutsAUnitBeforeAUsedBlock) {
  // Only 8 KiB units are drawn (the 4 KiB entry has no share), but blocks
  // of 4 KiB are mapped: with every odd block used, each unit is cut to its
  // first block.
  job j({"rw=randread", "bssplit=8k/100:4k/0", "size=64k"});
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j.td()->o.min_bs[DDIR_READ], 4 * KiB);
  kiv_file* f = j.file();
  ASSERT_TRUE(f->flags & KIV_FILE_axmap);
  // Opening resets the map, so the file is opened first.
  ASSERT_EQ(td_io_open_file(j.td(), f), 0);
  for (uint64_t b = 1; b < 16; b += 2) axmap_set(f->io_axmap, b);
  int last;
  std::vector<unit> v = j.run(100, &last);
  EXPECT_EQ(last, 1);
  ASSERT_EQ(v.size(), 8U);
  std::set<uint64_t> blocks;
  for (const unit& u : v) {
    EXPECT_EQ(u.len, 4 * KiB);
    blocks.insert(u.offset / (4 * KiB));
  }
  EXPECT_EQ(blocks, (std::set<uint64_t>{0, 2, 4, 6, 8, 10, 12, 14}));
}

// Reads of 4 KiB and writes of 8 KiB share one map (or LFSR) of 4 KiB
// blocks, in which writes have only the first 8 entries. A write whose drawn
// block is used must move to a free entry it can use, not to one past its
// last block: that would give the file up while blocks are left.
TEST(Fill, MixedBlockSizesUseTheWholeMapBeforeTheFileIsDone) {
  for (const char* gen : {"tausworthe", "lfsr"}) {
    job j({"rw=randrw", "bs=4k,8k", "size=64k", std::string("random_generator=") + gen});
    ASSERT_TRUE(j.ok()) << gen;
    int last;
    std::vector<unit> v = j.run(100, &last);
    EXPECT_EQ(last, 1) << gen;
    for (const unit& u : v) EXPECT_LE(u.offset + u.len, 64 * KiB) << gen;
    kiv_file* f = j.file();
    if (f->flags & KIV_FILE_lfsr) {
      EXPECT_GT(f->lfsr.num_vals, f->lfsr.max_val) << "LFSR not used up";
    } else {
      ASSERT_TRUE(f->flags & KIV_FILE_axmap);
      for (uint64_t b = 0; b < 8; b++) EXPECT_TRUE(axmap_isset(f->io_axmap, b)) << b;
    }
  }
}

// "fill_device" leaves the region's length unknown (all ones): added to a
// start offset it must not wrap to a small end that no length fits.
TEST(Fill, FillDeviceRegionHasNoEndAfterAnOffset) {
  // The end of the region must not wrap: neither the block-size fit nor the
  // time-based wrap may see one.
  for (const char* kind : {"bsrange=4k-64k", "time_based"}) {
    job j({"rw=write", "fill_device=1", "bsrange=4k-64k", "offset=1m", kind, "runtime=10"});
    ASSERT_TRUE(j.ok()) << kind;
    ASSERT_EQ(j.file()->io_size, ~0ULL);
    std::vector<unit> v = j.run(8);
    ASSERT_EQ(v.size(), 8U) << kind;
    uint64_t next = MiB;
    for (const unit& u : v) {
      EXPECT_EQ(u.offset, next) << kind;
      EXPECT_GE(u.len, 4 * KiB);
      EXPECT_LE(u.len, 64 * KiB);
      next += u.len;
    }
  }
}

TEST(Fill, StridedZonesMoveAfterZonesizeAndWrap) {
  job j({"rw=read", "bs=16k", "size=4m", "zonemode=strided", "zonesize=32k", "zonerange=1m"});
  ASSERT_TRUE(j.ok());
  std::vector<uint64_t> got = offsets(j.run(10));
  for (uint64_t& o : got) o /= KiB;
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 16, 1024, 1040, 2048, 2064, 3072, 3088, 0, 16}));
}

TEST(Fill, FileServiceTypes) {
  struct {
    const char* type;
    std::vector<int> want;
  } cases[] = {{"file_service_type=roundrobin", {0, 1, 2, 0, 1, 2, 0}},
               {"file_service_type=roundrobin:2", {0, 0, 1, 1, 2, 2, 0}},
               {"file_service_type=sequential", {0, 0, 0, 0, 1, 1, 1}}};
  for (const auto& c : cases) {
    job j({"rw=read", "bs=4k", "size=48k", "nrfiles=3", c.type});
    ASSERT_TRUE(j.ok());
    std::vector<int> got;
    for (const unit& u : j.run(7)) got.push_back(u.fileno);
    EXPECT_EQ(got, c.want) << c.type;
  }
}

TEST(Fill, OpenFilesLimitGivesBusy) {
  job j(
      {"rw=randread", "bs=4k", "size=48k", "nrfiles=3", "openfiles=1", "file_service_type=random"});
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j.td()->o.open_files, 1U);
  int last;
  std::vector<unit> v = j.run(50, &last);
  EXPECT_EQ(last, -EBUSY);
  ASSERT_FALSE(v.empty());
  for (const unit& u : v) EXPECT_EQ(u.fileno, v[0].fileno);
}

TEST(Fill, TimeBasedRandomStartsTheMapOver) {
  job j({"rw=randread", "bs=4k", "size=16k", "time_based", "runtime=1"});
  ASSERT_TRUE(j.ok());
  std::vector<unit> v = j.run(8);
  ASSERT_EQ(v.size(), 8U);
  for (size_t pass = 0; pass < 2; pass++) {
    std::set<uint64_t> seen;
    for (size_t i = 0; i < 4; i++) seen.insert(v[pass * 4 + i].offset);
    EXPECT_EQ(seen.size(), 4U);
  }
}

TEST(Fill, FixupsOfBlockSizesAndAlignment) {
  job plain({"rw=read", "bs=8k,16k", "size=1m"});
  ASSERT_TRUE(plain.ok());
  const thread_options& o = plain.td()->o;
  EXPECT_EQ(o.min_bs[DDIR_READ], 8 * KiB);
  EXPECT_EQ(o.max_bs[DDIR_WRITE], 16 * KiB);
  EXPECT_EQ(o.rw_min_bs, 8 * KiB);
  EXPECT_EQ(o.ba[DDIR_READ], 8 * KiB);

  // A random job's own alignment turns the random map off.
  job aligned({"rw=randread", "bs=8k", "ba=4k", "size=1m"});
  ASSERT_TRUE(aligned.ok());
  EXPECT_TRUE(aligned.td()->o.norandommap);
  EXPECT_FALSE(aligned.file()->flags & KIV_FILE_axmap);
  for (const unit& u : aligned.run(200)) EXPECT_EQ(u.offset % (4 * KiB), 0U);

  job small({"rw=read", "bs=8k", "size=4k"});
  EXPECT_FALSE(small.ok());
}

// Parses option texts into a fresh job record; 0 or 1 as the parser says.
int parse_into(thread_data* td, const std::vector<std::string>& opts) {
  kiv_fill_default_options(td);
  std::vector<const char*> texts;
  for (const std::string& s : opts) texts.push_back(s.c_str());
  return kiv_options_parse(td, texts.data(), static_cast<int>(texts.size()));
}

TEST(FillOptions, BssplitListsPerDirection) {
  auto td = std::make_unique<thread_data>();
  ASSERT_EQ(parse_into(td.get(), {"bssplit=4k/50:8k"}), 0);
  for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
    ASSERT_EQ(td->o.bssplit_nr[d], 2U);
    EXPECT_EQ(td->o.bssplit[d][0].bs, 4 * KiB);
    EXPECT_EQ(td->o.bssplit[d][0].perc, 50U);
    EXPECT_EQ(td->o.bssplit[d][1].bs, 8 * KiB);
    EXPECT_EQ(td->o.bssplit[d][1].perc, 50U);
    EXPECT_EQ(td->o.min_bs[d], 4 * KiB);
    EXPECT_EQ(td->o.max_bs[d], 8 * KiB);
  }
  kiv_options_free(td.get());

  // Two lists: trim takes the write list. Entries are sorted by share.
  td = std::make_unique<thread_data>();
  ASSERT_EQ(parse_into(td.get(), {"bssplit=4k/80:64k/20,16k"}), 0);
  EXPECT_EQ(td->o.bssplit[DDIR_READ][0].bs, 64 * KiB);
  EXPECT_EQ(td->o.bssplit[DDIR_READ][1].perc, 80U);
  EXPECT_EQ(td->o.bssplit[DDIR_TRIM][0].bs, 16 * KiB);
  EXPECT_EQ(td->o.bssplit[DDIR_TRIM][0].perc, 100U);
  kiv_options_free(td.get());

  std::string many = "bssplit=";
  for (int i = 1; i <= 65; i++) many += std::to_string(i) + "k:";
  td = std::make_unique<thread_data>();
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_into(td.get(), {many}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kiv: hit max of 64 split entries\n");
  EXPECT_EQ(td->o.bssplit_nr[DDIR_READ], 64U);
  EXPECT_EQ(td->o.max_bs[DDIR_READ], 64 * KiB);
  kiv_options_free(td.get());

  td = std::make_unique<thread_data>();
  testing::internal::CaptureStderr();
  EXPECT_NE(parse_into(td.get(), {"bssplit=4k/90:8k/20:16k:32k"}), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "kiv: bssplit percentages add to more than 100%\n"),
            std::string::npos);
  kiv_options_free(td.get());
}

TEST(FillOptions, MixShareSetsBothDirections) {
  auto td = std::make_unique<thread_data>();
  ASSERT_EQ(parse_into(td.get(), {"rwmixwrite=30"}), 0);
  EXPECT_EQ(td->o.rwmix[DDIR_READ], 70U);
  EXPECT_EQ(td->o.rwmix[DDIR_WRITE], 30U);
  kiv_options_free(td.get());
}

}  // namespace

namespace {

// The short path of a one-file, one-direction, fixed-size job against the
// general code: the same seeds must give the same units, in the same order,
// through map resets, wraps and the end of the file.
struct simple_case {
  const char* what;
  std::vector<std::string> opts;
};

class FillSimplePath : public ::testing::TestWithParam<simple_case> {};

std::vector<std::string> with_base(const std::vector<std::string>& opts) {
  std::vector<std::string> all = {"size=1m", "bs=4k"};
  all.insert(all.end(), opts.begin(), opts.end());
  return all;
}

TEST_P(FillSimplePath, GivesTheUnitsOfTheGeneralCode) {
  job general(with_base(GetParam().opts));
  job simple(with_base(GetParam().opts));
  ASSERT_TRUE(general.ok() && simple.ok());
  ASSERT_TRUE(simple_fill_possible(simple.td()));
  simple.td()->simple_fill = true;

  int last_general, last_simple;
  const std::vector<unit> a = general.run(700, &last_general);
  const std::vector<unit> b = simple.run(700, &last_simple);
  EXPECT_EQ(last_simple, last_general);
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); i++) {
    SCOPED_TRACE(testing::Message() << "unit " << i);
    EXPECT_EQ(b[i].ddir, a[i].ddir);
    EXPECT_EQ(b[i].offset, a[i].offset);
    EXPECT_EQ(b[i].len, a[i].len);
    EXPECT_EQ(b[i].fileno, a[i].fileno);
    EXPECT_EQ(b[i].flags, a[i].flags);
  }
  EXPECT_EQ(simple.file()->flags, general.file()->flags);
  EXPECT_EQ(simple.td()->nr_done_files, general.td()->nr_done_files);
  EXPECT_EQ(simple.td()->zone_bytes, general.td()->zone_bytes);
  EXPECT_EQ(simple.td()->rwmix_ddir, general.td()->rwmix_ddir);
  // The generators stand at the same place.
  EXPECT_EQ(__rand(&simple.td()->random_state), __rand(&general.td()->random_state));
}

INSTANTIATE_TEST_SUITE_P(
    Fill, FillSimplePath,
    ::testing::Values(
        simple_case{"randread, the pass ends when the map is full", {"rw=randread"}},
        simple_case{"randwrite", {"rw=randwrite"}}, simple_case{"sequential read", {"rw=read"}},
        simple_case{"sequential write", {"rw=write"}},
        simple_case{"time based random: the map starts over", {"rw=randread", "time_based=1"}},
        simple_case{"time based sequential: wraps at the end", {"rw=read", "time_based=1"}},
        simple_case{"region inside the file", {"rw=randread", "offset=256k", "size=512k"}},
        simple_case{"sequential with holes", {"rw=read:8k"}},
        simple_case{"alignment above the block size", {"rw=randread", "blockalign=8k"}},
        simple_case{"block size not a power of two", {"rw=randread", "bs=3k"}},
        simple_case{"no random map", {"rw=randread", "norandommap=1"}},
        simple_case{"64-bit generator", {"rw=randread", "random_generator=tausworthe64"}}));

// Options the short path does not cover leave the job on the general code.
TEST(FillSimplePath, RefusedWhereTheGeneralCodeDecides) {
  const std::vector<std::vector<std::string>> refused = {
      {"rw=randrw"},
      {"rw=randread", "bsrange=4k-16k"},
      {"rw=randread:8"},
      {"rw=randread", "percentage_random=50"},
      {"rw=randread", "random_distribution=zipf:1.2"},
      {"rw=randread", "random_generator=lfsr"},
      {"rw=write", "fsync=4"},
      {"rw=randread", "nrfiles=2"},
      {"rw=trim"},
      {"rw=randread", "zonemode=strided", "zonesize=64k", "zonerange=128k"},
  };
  for (const std::vector<std::string>& opts : refused) {
    job j(with_base(opts));
    ASSERT_TRUE(j.ok()) << opts.back();
    EXPECT_FALSE(simple_fill_possible(j.td())) << opts.back();
  }
  job plain(with_base({"rw=randread"}));
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(simple_fill_possible(plain.td()));
}

// The short path keeps the general code's debug output: each message is
// there once, behind one test of its category.
TEST(FillSimplePath, DebugOutputIsTheGeneralCodes) {
  auto traced = [](bool simple, const std::vector<std::string>& opts) {
    job j(with_base(opts));
    EXPECT_TRUE(j.ok());
    j.td()->simple_fill = simple;
    const unsigned long saved = kiv_debug;
    std::string text;
    {
      log_capture out;
      kiv_debug = 1UL << FD_IO | 1UL << FD_FILE | 1UL << FD_RANDOM;
      j.run(300);
      kiv_debug = saved;
      text = out.str();
    }
    // Addresses of the job's own records differ between the two jobs.
    return std::regex_replace(text, std::regex("0x[0-9a-f]{9,}"), "ADDR");
  };
  for (const std::vector<std::string>& opts :
       std::vector<std::vector<std::string>>{{"rw=randread", "time_based=1"}, {"rw=write"}}) {
    const std::string general = traced(false, opts);
    EXPECT_NE(general.find("get_next_file"), std::string::npos);
    EXPECT_NE(general.find("fill: io_u ADDR: off="), std::string::npos);
    EXPECT_EQ(traced(true, opts), general) << opts[0];
  }
}

}  // namespace

/*
 * Checks the bitmap in two ways: small maps with hand-picked bits and known answers, and long
 * random runs against a plain model or a second map. The random tests seed their generator with
 * the map size, so a failure repeats on the next run. They change both sides in step, compare as
 * they go and end with a full map. Maps are held by unique pointers, so an assertion that leaves a
 * test early still frees them.
 */
#include "lib/axmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

struct map_deleter {
  void operator()(axmap* m) const { axmap_free(m); }
};
using map_ptr = std::unique_ptr<axmap, map_deleter>;

map_ptr new_map(uint64_t bits) {
  map_ptr m(axmap_new(bits));
  EXPECT_NE(m, nullptr);
  return m;
}

// A level is added while the one below has more than one word: 1025 bits need 33 words, those need
// 2, and those 1, so three levels. The larger sizes come in pairs, on both sides of a power of 32.
TEST(Axmap, LevelsSummariseWordsOfTheLevelBelow) {
  struct {
    uint64_t bits;
    unsigned int levels;
  } cases[] = {{1, 1}, {32, 1}, {33, 2}, {1024, 2}, {1025, 3}, {32768, 3}, {32769, 4}};
  for (const auto& c : cases) EXPECT_EQ(new_map(c.bits)->nr_levels, c.levels) << c.bits;
}

TEST(Axmap, AFullWordSetsItsBitOneLevelUp) {
  map_ptr m = new_map(100);
  for (uint64_t b = 32; b < 63; b++) axmap_set(m.get(), b);
  // With 31 of the 32 bits of word 1 set, nothing has gone up yet; bit 63 fills the word and sets
  // bit 1 of level 1, value 2.
  EXPECT_EQ(m->levels[1].map[0], 0U);
  axmap_set(m.get(), 63);
  EXPECT_EQ(m->levels[1].map[0], 2U);
  for (uint64_t b = 32; b < 64; b++) EXPECT_TRUE(axmap_isset(m.get(), b));
  EXPECT_FALSE(axmap_isset(m.get(), 31));
  EXPECT_FALSE(axmap_isset(m.get(), 64));
  EXPECT_FALSE(axmap_isset(m.get(), 1000));  // beyond the map
}

struct set_nr_case {
  const char* what;
  std::vector<uint64_t> preset;
  uint64_t bit;
  unsigned int nr;
  unsigned int want;
};

class AxmapSetNr : public ::testing::TestWithParam<set_nr_case> {};

TEST_P(AxmapSetNr, SetsFreeBitsUpToTheFirstUsedOne) {
  const set_nr_case& c = GetParam();
  map_ptr m = new_map(100);
  for (uint64_t b : c.preset) axmap_set(m.get(), b);
  EXPECT_EQ(axmap_set_nr(m.get(), c.bit, c.nr), c.want);
  for (uint64_t b = c.bit; b < c.bit + c.want; b++) EXPECT_TRUE(axmap_isset(m.get(), b)) << b;
  // The bit just past the run must still be free, unless it was preset or lies outside the map;
  // this catches a call that sets more than it reports.
  uint64_t after = c.bit + c.want;
  bool preset_after = false;
  for (uint64_t b : c.preset) preset_after |= b == after;
  if (after < 100 && !preset_after) {
    EXPECT_FALSE(axmap_isset(m.get(), after));
  }
}

// For 60 bits from bit 10 the call takes 22, 32 and 6 bits from three words. With 35 used, a run
// from 30 takes 2 bits of word 0 and 3 of word 1, giving 5.
INSTANTIATE_TEST_SUITE_P(
    Axmap, AxmapSetNr,
    ::testing::Values(set_nr_case{"across words", {}, 10, 60, 60},
                      set_nr_case{"stops at a used bit in the next word", {32}, 30, 4, 2},
                      set_nr_case{"first bit used", {30}, 30, 4, 0},
                      set_nr_case{"stops inside the word", {35}, 30, 10, 5},
                      set_nr_case{"cut at the map end", {}, 98, 5, 2},
                      set_nr_case{"all used", {40, 41}, 40, 2, 0}));

TEST(Axmap, NextFreeWrapsOnceAndReportsAFullMap) {
  map_ptr m = new_map(70);
  for (uint64_t b = 0; b < 70; b++)
    if (b != 5 && b != 40) axmap_set(m.get(), b);
  // From 5, the rest of word 0 is used, so the search climbs one level and comes down in word 1 at
  // 40. From 40 it meets only the tail of the last word, past bit 69, and starts again at 0.
  EXPECT_EQ(axmap_next_free(m.get(), 5), 40U);
  EXPECT_EQ(axmap_next_free(m.get(), 40), 5U);
  EXPECT_EQ(axmap_next_free(m.get(), 69), 5U);  // the last bit wraps to the lowest free
  axmap_set(m.get(), 5);
  axmap_set(m.get(), 40);
  EXPECT_EQ(axmap_next_free(m.get(), 3), ~0ULL);
  EXPECT_EQ(axmap_next_free(m.get(), 70), ~0ULL);
  axmap_reset(m.get());
  EXPECT_FALSE(axmap_isset(m.get(), 5));
  EXPECT_EQ(axmap_next_free(m.get(), 3), 4U);
}

// Random sets against a plain bit vector: every answer must agree.
TEST(Axmap, AgreesWithAPlainBitVector) {
  for (uint64_t bits : {31ULL, 1000ULL, 40000ULL}) {
    map_ptr m = new_map(bits);
    std::vector<bool> model(bits);
    std::mt19937_64 gen(bits);
    // Tries the bits after b in order, wrapping, and ends with b itself at i == bits, because
    // axmap_next_free also returns bit_nr when that is the only free bit left.
    auto expect_next = [&](uint64_t b) -> uint64_t {
      for (uint64_t i = 1; i <= bits; i++) {
        uint64_t c = (b + i) % bits;
        if (!model[c]) return c;
      }
      return ~0ULL;
    };
    for (int round = 0; round < 400; round++) {
      uint64_t start = gen() % bits;
      unsigned int nr = 1 + gen() % 80;
      unsigned int want = 0;
      while (want < nr && start + want < bits && !model[start + want]) want++;
      ASSERT_EQ(axmap_set_nr(m.get(), start, nr), want);
      for (unsigned int i = 0; i < want; i++) model[start + i] = true;
      uint64_t q = gen() % bits;
      ASSERT_EQ(axmap_isset(m.get(), q), model[q]);
      ASSERT_EQ(axmap_next_free(m.get(), q), expect_next(q)) << bits << " " << q;
    }
    // Fill the rest through next_free, as random I/O does.
    uint64_t b = 0;
    for (;;) {
      if (!axmap_isset(m.get(), b)) {
        axmap_set(m.get(), b);
        model[b] = true;
      }
      b = axmap_next_free(m.get(), b);
      if (b == ~0ULL) break;
      ASSERT_FALSE(model[b]);
    }
    for (uint64_t i = 0; i < bits; i++) ASSERT_TRUE(model[i]);
  }
}

// Random one-bit sets, as random I/O makes them, on maps of four and five
// levels: the next free bit is the model's at every step, also where it lies
// words or whole upper-level units away.
TEST(Axmap, NextFreeFindsTheModelsBitAcrossLevels) {
  // 40000 bits take 1250, 40, 2 and 1 words, four levels; 1048613 bits take 32770, 1025, 33, 2 and
  // 1, five levels, with 5 bits in the last level-0 word.
  for (uint64_t bits : {40000ULL, 1048576ULL + 37}) {
    map_ptr m = new_map(bits);
    std::set<uint64_t> free_bits;
    for (uint64_t b = 0; b < bits; b++) free_bits.insert(free_bits.end(), b);
    std::mt19937_64 gen(bits);
    while (!free_bits.empty()) {
      uint64_t b = gen() % bits;
      // A used bit is swapped for the next free one, so each round sets exactly one bit and the
      // loop ends.
      if (!free_bits.count(b)) {
        auto next = free_bits.upper_bound(b);
        const uint64_t want = next == free_bits.end() ? *free_bits.begin() : *next;
        b = axmap_next_free(m.get(), b);
        ASSERT_EQ(b, want);
      }
      ASSERT_FALSE(axmap_isset(m.get(), b));
      axmap_set(m.get(), b);
      free_bits.erase(b);
    }
    EXPECT_EQ(axmap_next_free(m.get(), 0), ~0ULL);
  }
}

// The one-bit forms answer and change the map as axmap_isset and
// axmap_set_nr of one bit do, on maps of one, two and three levels, until the
// map is full (words fill and mark the levels above).
TEST(Axmap, OneBitFormsMatchTheGeneralOnes) {
  for (uint64_t bits : {20ULL, 1000ULL, 40000ULL}) {
    std::unique_ptr<axmap, void (*)(axmap*)> fast(axmap_new(bits), axmap_free);
    std::unique_ptr<axmap, void (*)(axmap*)> ref(axmap_new(bits), axmap_free);
    ASSERT_TRUE(fast && ref);
    std::mt19937_64 gen(bits);
    uint64_t set = 0;
    for (uint64_t n = 0; set < bits; n++) {
      uint64_t b = gen() % bits;
      ASSERT_EQ(axmap_isset_fast(fast.get(), b), axmap_isset(ref.get(), b)) << bits << " " << b;
      if (axmap_isset_fast(fast.get(), b)) b = axmap_next_free(ref.get(), b);
      if (b == ~0ULL) break;
      axmap_set_free(fast.get(), b);
      ASSERT_EQ(axmap_set_nr(ref.get(), b, 1), 1U);
      set++;
    }
    EXPECT_EQ(set, bits);
    // Upper levels are compared too: a mark missed there would leave axmap_isset right but mislead
    // the search for a free bit.
    for (unsigned int l = 0; l < ref->nr_levels; l++)
      for (unsigned long w = 0; w < ref->levels[l].map_size; w++)
        ASSERT_EQ(fast->levels[l].map[w], ref->levels[l].map[w]) << bits << " " << l << " " << w;
    EXPECT_EQ(axmap_next_free(fast.get(), 0), ~0ULL);
  }
}

}  // namespace

#include "exec/flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "job/thread_data.h"

namespace {

struct share_case {
  uint64_t weight, total_weight, job_units, group_units;
  bool over;
};

// The share test is weight / total < job units / group units.
TEST(FlowShare, ComparesWeightedShareWithUnitsDone) {
  const share_case cases[] = {
      {1, 4, 0, 1, false},      // nothing done yet
      {1, 4, 1, 4, false},      // exactly at its share
      {1, 4, 2, 5, true},       // 40% done against a 25% share
      {3, 4, 3, 5, false},      // 60% against 75%
      {3, 4, 4, 5, true},       // 80% against 75%
      {1, 1, 100, 101, false},  // the only member is never held back
      {1, 0, 5, 5, false},      // a group without weight holds nobody back
  };
  for (const auto& c : cases)
    EXPECT_EQ(flow_over_share(c.weight, c.total_weight, c.job_units, c.group_units), c.over)
        << c.weight << "/" << c.total_weight << " " << c.job_units << "/" << c.group_units;
}

class FlowGroups : public ::testing::Test {
 protected:
  std::unique_ptr<thread_data> job(int id, unsigned int weight, unsigned int sleep_us = 0) {
    auto td = std::make_unique<thread_data>();
    td->o.flow_id = id;
    td->o.flow = weight;
    td->o.flow_sleep = sleep_us;
    flow_init_job(td.get());
    return td;
  }
};

TEST_F(FlowGroups, JobsWithTheSameIdShareOneGroupUntilTheLastLeaves) {
  auto a = job(5, 1);
  auto b = job(5, 3);
  auto c = job(6, 2);
  auto none = job(5, 0);
  EXPECT_EQ(flow_nr_groups(), 2u);
  ASSERT_NE(a->flow, nullptr);
  EXPECT_EQ(a->flow, b->flow);
  EXPECT_NE(a->flow, c->flow);
  EXPECT_EQ(none->flow, nullptr);
  EXPECT_EQ(a->flow->refs, 2u);
  EXPECT_EQ(a->flow->total_weight.load(), 4u);

  // The units a member counted leave with it.
  EXPECT_FALSE(flow_threshold_exceeded(a.get()));
  EXPECT_FALSE(flow_threshold_exceeded(b.get()));
  kiv_flow* g = a->flow;
  EXPECT_EQ(g->flow_counter.load(), 3u);
  flow_exit_job(a.get());
  EXPECT_EQ(a->flow, nullptr);
  EXPECT_EQ(g->flow_counter.load(), 2u);
  EXPECT_EQ(g->total_weight.load(), 3u);
  flow_exit_job(a.get());  // a second exit changes nothing
  EXPECT_EQ(g->refs, 1u);
  flow_exit_job(b.get());
  flow_exit_job(c.get());
  flow_exit_job(none.get());
  EXPECT_EQ(flow_nr_groups(), 0u);
}

TEST_F(FlowGroups, WeightsOneAndThreeGetUnitsOneToThree) {
  auto a = job(1, 1);
  auto b = job(1, 3);
  unsigned int done_a = 0, done_b = 0;
  // Both try all the time; only the share test decides.
  for (int i = 0; i < 4000; i++) {
    if (!flow_threshold_exceeded(a.get())) done_a++;
    if (!flow_threshold_exceeded(b.get())) done_b++;
  }
  EXPECT_EQ(a->flow_counter, done_a);
  EXPECT_EQ(b->flow_counter, done_b);
  ASSERT_GT(done_a, 0u);
  EXPECT_NEAR(static_cast<double>(done_b) / done_a, 3.0, 0.05);
  flow_exit_job(a.get());
  flow_exit_job(b.get());
}

TEST_F(FlowGroups, JobWithoutGroupIsNeverHeldBack) {
  auto a = job(2, 0);
  for (int i = 0; i < 10; i++) EXPECT_FALSE(flow_threshold_exceeded(a.get()));
  EXPECT_EQ(a->flow_counter, 0u);
}

TEST_F(FlowGroups, HeldBackJobSleepsFlowSleep) {
  auto a = job(3, 1, 2000);
  auto b = job(3, 1);
  EXPECT_FALSE(flow_threshold_exceeded(a.get()));
  EXPECT_FALSE(flow_threshold_exceeded(a.get()));
  // a did 2 of 3 units with half the weight: held back, after a sleep.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(flow_threshold_exceeded(a.get()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(2000));
  EXPECT_EQ(a->flow_counter, 2u);
  EXPECT_FALSE(flow_threshold_exceeded(b.get()));
  flow_exit_job(a.get());
  flow_exit_job(b.get());
}

}  // namespace

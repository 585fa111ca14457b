/*
 * Checks that a sleep until a wall-clock time does not end early, and that a begin/end pair around
 * a sleep leaves the thread its former policy and priority.
 */
#include "os/wall_clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

namespace {

TEST(WallClock, SleepsUntilAndGivesTheSchedulingBack) {
  const int64_t start = kiv_wall_clock_ns();
  kiv_sleep_until_wall_clock_ns(start - 1000000000);  // past: at once
  // Only an early return fails; a late wake-up on a busy machine passes.
  kiv_sleep_until_wall_clock_ns(start + 2000000);
  EXPECT_GE(kiv_wall_clock_ns(), start + 2000000);

  int policy = -1;
  sched_param before{};
  ASSERT_EQ(0, pthread_getschedparam(pthread_self(), &policy, &before));
  kiv_prompt_wake w;
  kiv_prompt_wake_begin(&w);
  kiv_sleep_until_wall_clock_ns(kiv_wall_clock_ns() + 1000000);
  kiv_prompt_wake_end(&w);
  int after_policy = -1;
  sched_param after{};
  ASSERT_EQ(0, pthread_getschedparam(pthread_self(), &after_policy, &after));
  EXPECT_EQ(policy, after_policy);
  EXPECT_EQ(before.sched_priority, after.sched_priority);
}

}  // namespace

#include "job/job_state.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "job/thread_data.h"
#include "os/signals.h"

namespace {

// A worker that exits wakes the runner's wait at once, ahead of any signal
// that comes after it; other run states do not.
TEST(JobState, ExitWakesTheRunnerWait) {
  ASSERT_EQ(kiv_signals_install(false), 0);
  // Drains what earlier runs in this process left, up to a marker.
  kiv_signal_raise(SIGUSR1);
  for (int i = 0; i < 100000 && kiv_signal_wait(0) != SIGUSR1; i++) {
  }
  thread_data td{};
  td.runstate = TD_RUNNING;
  td_set_runstate(&td, TD_FINISHING);
  kiv_signal_raise(SIGUSR1);
  EXPECT_EQ(kiv_signal_wait(0), SIGUSR1);

  td_set_runstate(&td, TD_EXITED);
  kiv_signal_raise(SIGUSR1);
  EXPECT_EQ(kiv_signal_wait(0), 0);
  EXPECT_EQ(kiv_signal_wait(0), SIGUSR1);
  kiv_signals_restore();
}

}  // namespace

#include "os/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

// A terminating signal stays pending, for set-up work that polls it, until
// the runner takes it from the queue; other signals never are.
TEST(Signals, AnInterruptIsPendingUntilTheRunnerTakesIt) {
  ASSERT_EQ(kiv_signals_install(false), 0);
  while (kiv_signal_wait(0)) {
  }
  EXPECT_FALSE(kiv_terminate_pending());
  kiv_signal_raise(SIGUSR1);
  EXPECT_FALSE(kiv_terminate_pending());
  kiv_signal_raise(SIGINT);
  kiv_signal_raise(SIGTERM);
  EXPECT_TRUE(kiv_terminate_pending());
  EXPECT_EQ(kiv_signal_wait(0), SIGUSR1);
  EXPECT_EQ(kiv_signal_wait(0), SIGINT);
  EXPECT_TRUE(kiv_terminate_pending());
  EXPECT_EQ(kiv_signal_wait(0), SIGTERM);
  EXPECT_FALSE(kiv_terminate_pending());
  kiv_signals_restore();
}

}  // namespace

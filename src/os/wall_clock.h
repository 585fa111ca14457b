// The wall clock in nanoseconds since the epoch: the clock that servers on
// different machines share (through NTP), used to start their jobs together.
#pragma once

#include <cstdint>

int64_t kiv_wall_clock_ns(void);
// Sleeps until the wall clock reads ns (at once when it is past).
void kiv_sleep_until_wall_clock_ns(int64_t ns);

// Between these two calls the calling thread wakes ahead of ordinary
// threads (a real-time priority, where the system permits one), so that many
// processes waiting for the same moment wake within a millisecond even on a
// busy machine; the end gives the thread its own scheduling back. Keep the
// thread asleep in between, but for short checks.
struct kiv_prompt_wake {
  bool raised = false;
  int policy = 0;
  int priority = 0;
};
void kiv_prompt_wake_begin(kiv_prompt_wake* w);
void kiv_prompt_wake_end(const kiv_prompt_wake* w);

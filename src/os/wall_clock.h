// The wall clock in nanoseconds since the epoch: the clock that servers on
// different machines share (through NTP), used to start their jobs together.
#pragma once

#include <cstdint>

int64_t kiv_wall_clock_ns(void);
// Sleeps until the wall clock reads ns (at once when it is past).
void kiv_sleep_until_wall_clock_ns(int64_t ns);

#pragma once
// The wall clock in milliseconds since 1970, with a seam for tests, and the monotonic clock.
#include <cstdint>

namespace pellakin {

// Whole milliseconds since 1970 from the wall clock (not the monotonic one), saturating at
// INT64_MAX, 0 before 1970. Never fails; a clock set back gives smaller values.
int64_t now_unix_ms();

// A wall-clock reading (seconds and nanoseconds since 1970) in whole milliseconds: the
// sub-millisecond part is dropped, a time before 1970 is 0, and a result past INT64_MAX is that.
int64_t unix_ms_from(int64_t seconds, int64_t nanoseconds);

// Tests pin the clock; 0 returns to the real one.
void set_test_clock_ms(int64_t ms);

// Milliseconds of the monotonic clock, which no setting of the wall clock moves; only the
// difference of two readings means anything.
int64_t monotonic_ms();

}  // namespace pellakin

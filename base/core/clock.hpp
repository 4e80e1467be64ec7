#pragma once
// The wall clock in milliseconds since 1970, with a seam for tests.
#include <cstdint>

namespace pellakin {

// Whole milliseconds since 1970 from the wall clock, saturating at INT64_MAX, 0 before 1970.
int64_t now_unix_ms();

// Tests pin the clock; 0 returns to the real one.
void set_test_clock_ms(int64_t ms);

}  // namespace pellakin

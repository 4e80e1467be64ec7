#pragma once
// The named-zone step of day_start_ms: the zone's answer for local 04:00 turned into an instant.
// Apart so that the three answers (one period, two, none) can be fed to it directly.
#include <chrono>
#include <cstdint>

namespace date {
struct local_info;
}

namespace pellakin::desktop::time {

// `local_seconds`: 04:00 of the date read as seconds since 1970; `prior_offset`: the zone's
// offset at (date - 1 day) 04:00 read as UTC, used when 04:00 does not exist that day.
int64_t day_start_from_local_info(int64_t local_seconds, const date::local_info& info,
                                  std::chrono::seconds prior_offset);

}  // namespace pellakin::desktop::time

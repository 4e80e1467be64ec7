#pragma once
// Comparisons of secrets whose timing must not tell how much of a guess was right.
#include <cstdint>
#include <string_view>

namespace pellakin::crypto {

// Equal bytes and equal length; always walks the longer of the two inputs.
bool constant_time_eq(std::string_view a, std::string_view b);

// A signed request time (Unix seconds as decimal text, trimmed) no more than `window_seconds`
// away from `now_seconds` in either direction; an unreadable text is never fresh.
bool timestamp_is_fresh(std::string_view text, int64_t now_seconds, int64_t window_seconds = 300);

}  // namespace pellakin::crypto

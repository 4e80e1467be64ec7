#pragma once
// A caller's value repeated inside an error text: short values as they stand, long ones cut.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellakin::text {

// Values up to this many bytes are quoted whole.
inline constexpr std::size_t quoted_value_max = 64;

// The value for an error text that repeats it: unchanged when it is at most `quoted_value_max`
// bytes of printable text; else its control characters (C0, DEL and C1) written as JSON escapes
// and, when it is longer, its first `quoted_value_max` bytes (to a character boundary) followed
// by "… ({size} bytes)". An error text then stays short, a NUL cannot end it early and a
// terminal showing it takes none of it as a command.
std::string quoted_value(std::string_view value);

}  // namespace pellakin::text

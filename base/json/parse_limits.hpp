#pragma once
// The reader's refusals of well-formed text beyond its limits, told apart from bad syntax so
// that a caller can be told what to change.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::json {

// The start of the reader's error for a number no double holds, such as 1e400.
inline constexpr std::string_view number_out_of_range = "number out of range";

// A reader's error for well-formed text beyond its limits, in words a caller can act on:
// "nested deeper than 127 levels" or "number out of range"; nothing for any other error.
std::optional<std::string> beyond_limits(std::string_view parse_error);

}  // namespace pellakin::json

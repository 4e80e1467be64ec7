#pragma once
// The reader's refusals of text a caller can mend, told apart from plain bad syntax so that
// the caller can be told what to change.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::json {

// The start of the reader's error for a number no double holds, such as 1e400.
inline constexpr std::string_view number_out_of_range = "number out of range";
// The start of its error for a string whose bytes (or escapes) are no UTF-8 text.
inline constexpr std::string_view not_utf8 = "invalid string: not UTF-8";

// A reader's error in words a caller can act on: "nested deeper than 127 levels", "number out
// of range", "a string that is not UTF-8", "the member `x` is given twice in one object";
// nothing for any other error.
std::optional<std::string> what_to_change(std::string_view parse_error);

}  // namespace pellakin::json

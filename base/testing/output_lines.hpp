#pragma once
// A program's output or a log file as lines that own their text, for checks that outlive the text.
#include <string>
#include <string_view>
#include <vector>

#include "base/text/line_split.hpp"

namespace pellakin::testing {

inline std::vector<std::string> output_lines(std::string_view text) {
  auto lines = text::split_lines(text);
  return {lines.begin(), lines.end()};
}

}  // namespace pellakin::testing

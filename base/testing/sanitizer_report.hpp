#pragma once
// What a sanitizer (or the C++ runtime) wrote about a fault into a child's standard error: a
// test that starts our programs fails on it, whatever their exit code says.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::testing {

// The report, from the start of its first line (at most 16 KiB of it), or nothing.
inline std::optional<std::string> sanitizer_report(std::string_view err) {
  constexpr std::array<std::string_view, 5> markers = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                       ": runtime error: ", "WARNING: ThreadSanitizer",
                                                       "terminate called"};
  std::size_t first = std::string_view::npos;
  for (auto marker : markers) first = std::min(first, err.find(marker));
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t line = err.rfind('\n', first);
  line = line == std::string_view::npos ? 0 : line + 1;
  return std::string(err.substr(line, 16384));
}

}  // namespace pellakin::testing

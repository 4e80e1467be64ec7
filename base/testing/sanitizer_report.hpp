#pragma once
// What a sanitizer (or the C++ runtime) wrote about a fault into a child's standard error: a
// test that starts our programs fails on it, whatever their exit code says.
#include <algorithm>
#include <array>
#include <cstdio>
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

// Where a fixture without the test framework (the desktop's, which the benchmarks use as well)
// hands a report it read: the one test main makes it fail the running test. Unset, the report is
// only printed.
using FaultReporter = void (*)(const std::string& program, const std::string& report);
inline FaultReporter fault_reporter = nullptr;

inline void report_fault(const std::string& program, const std::string& report) {
  if (fault_reporter) fault_reporter(program, report);
  else std::fprintf(stderr, "%s reported a fault:\n%s\n", program.c_str(), report.c_str());
}

}  // namespace pellakin::testing

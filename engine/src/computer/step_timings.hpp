#pragma once
// The timings of one computer-use action's pieces (helper runs, the helper check, capture and
// resize), collected on the thread that runs the action and taken after it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::computer {

struct StepTiming {
  std::string label;
  int64_t ms = 0;
  bool operator==(const StepTiming&) const = default;
};

// Appends the label with the whole milliseconds since `start` to this thread's list.
void record_step_timing(std::string_view label, std::chrono::steady_clock::time_point start);
// This thread's list, which is emptied.
std::vector<StepTiming> take_step_timings();

}  // namespace pellakin::computer

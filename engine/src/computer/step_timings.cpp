#include "engine/src/computer/step_timings.hpp"

#include <utility>

namespace pellakin::computer {
namespace {

thread_local std::vector<StepTiming> step_timings;

}  // namespace

void record_step_timing(std::string_view label, std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  step_timings.push_back({std::string(label), static_cast<int64_t>(ms)});
}

std::vector<StepTiming> take_step_timings() { return std::exchange(step_timings, {}); }

}  // namespace pellakin::computer

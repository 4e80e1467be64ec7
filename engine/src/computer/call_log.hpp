#pragma once
// The one writer of computer-log entries for the computer tools: each entry's detail ends with
// the call's time breakdown (" ms={...}") and stays within 500 characters, secrets masked.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/computer/step_timings.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

// The named durations (and counts) of one call, step or check, and its summed decision cost.
class CallMetrics {
 public:
  CallMetrics() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point start() const { return start_; }
  // Adds to the entry of that name, or appends one.
  void add(std::string_view name, uint64_t value);
  void add_cost(double cost);
  std::vector<std::pair<std::string, uint64_t>> durations() const;
  std::optional<double> decision_cost() const;

 private:
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex durations_mutex_;
  std::vector<std::pair<std::string, uint64_t>> durations_;
  mutable std::mutex cost_mutex_;
  std::optional<double> cost_;
};

inline void add_timing(CallMetrics& metrics, std::string_view name, uint64_t ms) { metrics.add(name, ms); }
// A blocking job's wait for a worker under "queue", then the step timings it recorded.
void add_job_timings(CallMetrics& metrics, uint64_t queue_ms, const std::vector<StepTiming>& timings);

// " ms={"total":412,"queue":3}": the total first, then the durations in their order, then
// "decide_cost" when there is one.
std::string timing_suffix(uint64_t total_ms, const std::vector<std::pair<std::string, uint64_t>>& durations,
                          std::optional<double> decide_cost);

// Writes the entry; the agent's pending model time goes into this entry once.
void log_computer_action(core::Core& core, std::string_view agent_id, std::optional<int64_t> task_id,
                         std::string_view klass, std::string_view action, std::string_view target,
                         std::string_view decision, std::string_view detail, CallMetrics& metrics);

}  // namespace pellakin::computer

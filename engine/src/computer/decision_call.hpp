#pragma once
// The one way the engine asks the decision service: a budget of 80 decisions per task, a pause
// after three failures in a row, typed text and secrets kept out of what is sent, and the
// counters of the decision state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/computer/decision_client.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::computer {

inline constexpr uint32_t kTaskDecisionBudget = 80;

struct DecisionOutcome {
  std::vector<DecisionAnswer> answers;
  double cost_usd = 0;
  uint64_t latency_ms = 0;
};

struct DecisionCall {
  std::optional<int64_t> task;  // none: the trial question, which no budget counts
  DecisionRequest request;      // its model is filled in here
  std::optional<std::chrono::milliseconds> deadline;
  std::vector<std::string> typed_texts;
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
};

rt::Task<Result<DecisionOutcome>> decision_call(std::shared_ptr<core::Core> core, DecisionCall call);

// The typed texts replaced by "[typed text]" (short ones only as whole words), then redacted and
// cut to `limit` characters with "…".
std::string mask_typed_texts(std::string_view text, const std::vector<std::string>& typed, std::size_t limit);

// Drops the budgets of tasks more than 32 ids below the current one.
void prune_task_decisions(std::unordered_map<int64_t, uint32_t>& budgets, int64_t current);

}  // namespace pellakin::computer

#pragma once
// One checked computer action of an agent's running task, from its guards and risk rules through
// the owner's approval to the backend and the reply that says what changed; and the guard around
// it that ends computer use for the task after failures in a row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/computer/call_log.hpp"
#include "engine/src/computer/tool_args.hpp"
#include "engine/src/computer/tool_entry.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

inline constexpr std::string_view kTookOver = "You took over, so I stopped";
inline constexpr std::string_view kDenied = "The user denied this computer action";
inline constexpr std::string_view kExpired =
    "Nobody approved this computer action (the request expired or the task was stopped)";
inline constexpr std::string_view kEndedSentence =
    "Computer use ended for this task: the last actions were refused or failed in a row";

struct ActionRun {
  agent::Agent agent;  // the effective record
  int64_t task = 0;
  ComputerAction action;
  std::shared_ptr<CallMetrics> metrics;
  PendingApproval pending;
  std::optional<double> risk_hint;
  bool observe = true;
};

// How a take-over stops the agent; the agent module (above this one) installs it once.
using AgentStopper = void (*)(core::Core& core, std::string_view agent_id, std::string_view reason);
void install_agent_stopper(AgentStopper stopper);

rt::Task<Result<Json>> run_computer_action(core::CorePtr core, ActionRun run);
// Errors that never count toward ending computer use.
bool is_uncounted_error(std::string_view error);
rt::Task<Result<Json>> guard_computer_action(core::CorePtr core, ActionRun run);

}  // namespace pellakin::computer

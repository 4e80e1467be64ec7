#pragma once
// The service's word on every computer call of a run it handed to this computer: the run's own
// limits and the owner's consent first, then the off-limits rules for what the call names, then
// the service's yes. A "no" ends computer use for the whole run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/computer/tool_args.hpp"
#include "engine/src/computer/tool_states.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

// The refusal text when the run may not use the computer now (its first refusal, once there is
// one); none when it may.
std::optional<std::string> computer_available_check(core::Core& core, int64_t task_id);

// Records the run's refusal for `reason` unless it has one already and stops its agent's computer
// use; does nothing for a task that is no handed-over run.
void refuse_computer_for_task(core::Core& core, int64_t task_id, std::string_view reason);

// The run's computer-use marks go with the run (its record in the run registry goes with it).
void forget_service_run(core::Core& core, int64_t task_id);

// What the owner's stop of computer use found: the runs that had begun acting and were refused
// by it (to be cancelled), and the agent of every handed-over run, each once.
struct StoppedServiceRuns {
  std::vector<int64_t> started;
  std::vector<std::string> agents;
};
// Refuses every handed-over run that has no refusal yet for `reason`. Blocking.
StoppedServiceRuns refuse_all_service_runs(core::Core& core, std::string_view reason);

// The computer helper the service chose for the run (model, effort), while the run may still use
// the computer.
std::optional<std::pair<std::string, std::string>> task_computer_texts(core::Core& core, int64_t task_id);

// Records what the run works on now: printable characters, at most 80.
void note_service_run_target(core::Core& core, int64_t task_id, std::string_view text);

// Runs the service confirmed once lose the computer as soon as their limits or the owner's consent
// run out, also between calls. Blocking.
void recheck_confirmed_runs(core::Core& core);

// The run's stored refusal, if any.
std::optional<std::string> service_run_refusal(core::Core& core, int64_t task_id);

// Where the runner's connection answers confirmations.
void set_service_confirm_exchange(core::Core& core, ServiceConfirmExchange exchange);

// The call works on whatever is in front: any action but a status, an app list or an opening.
bool action_acts_in_front(const ComputerAction& action);

// Success, or the refusal text the tool returns. `actions` are what the call names (every step of
// a sequence, none for a wait); the first one's app is the app the call is about. `front`: the
// call acts on the app in front.
rt::Task<Result<void>> confirm_computer_action(core::CorePtr core, std::string agent_id, std::string tool,
                                               int64_t task_id, std::vector<ComputerAction> actions, bool front);

}  // namespace pellakin::computer

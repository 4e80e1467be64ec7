#pragma once
// The owner's side of usage holds: the holds whose task still waits in the queue, and the answer
// to one of them (wait for the limit to reset, or move the agent to another model at once).
#include <cstdint>
#include <optional>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/agent_record/model_choice.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

// Every hold whose task row is still "queued", by task id; a task that cannot be read is left out.
std::vector<core::UsageHold> live_usage_holds(core::Core& core);

// Without a choice the hold's task and the agent's further held tasks wait for the hold's end.
// With one the agent switches now (back again at the hold's wake time), the hold ends and the
// agent's loop is woken. `remember` switches automatic backups on and adds the choice to them.
Status answer_usage_hold(const core::CorePtr& core, int64_t task_id, std::optional<ModelChoice> choice, bool remember);

Result<dispatch::BlockingJob> list_usage_holds_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
struct UsageHoldAnswer {
  int64_t task_id = 0;
  std::optional<ModelChoice> choice;
  bool remember = false;
};
inline constexpr auto answer_usage_hold_args = dispatch::arg_fields<UsageHoldAnswer>({
    dispatch::arg<&UsageHoldAnswer::task_id>("task_id"),
    dispatch::record_arg<&UsageHoldAnswer::choice, read_model_choice>("choice"),
    dispatch::arg<&UsageHoldAnswer::remember>("remember", dispatch::ArgNeed::optional),
});
Result<dispatch::BlockingJob> answer_usage_hold_command(const dispatch::CommandContext& ctx, UsageHoldAnswer r);

}  // namespace pellakin::agent

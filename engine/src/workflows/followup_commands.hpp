#pragma once
// The owner's follow-up commands: the pending follow-ups of one agent or of all, and a new one
// scheduled under the engine's follow-up lock. Neither sends an event of its own.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::workflows {

Result<dispatch::BlockingJob> list_followups_command(const dispatch::CommandContext& ctx,
                                                     dispatch::MaybeAgentRequest r);

struct ScheduleFollowupRequest {
  std::string agent_id;
  std::optional<int64_t> minutes;
  std::optional<int64_t> at;
  std::string note;
};
inline constexpr auto schedule_followup_args = dispatch::arg_fields<ScheduleFollowupRequest>({
    dispatch::arg<&ScheduleFollowupRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ScheduleFollowupRequest::minutes>("minutes"),
    dispatch::arg<&ScheduleFollowupRequest::at>("at"),
    dispatch::arg<&ScheduleFollowupRequest::note>("note"),
});
Result<dispatch::BlockingJob> schedule_followup_command(const dispatch::CommandContext& ctx, ScheduleFollowupRequest r);

}  // namespace pellakin::workflows

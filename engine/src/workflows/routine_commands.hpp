#pragma once
// The owner's routine commands: list, create, change, switch on and off, delete and run now.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/workflows/routines.hpp"

namespace pellakin::workflows {

Result<dispatch::BlockingJob> list_all_routines_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> list_routines_command(const dispatch::CommandContext& ctx, dispatch::AgentRequest r);
inline constexpr auto create_routine_args = dispatch::arg_fields<RoutineInput>({
    dispatch::arg<&RoutineInput::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&RoutineInput::prompt>("prompt"),
    dispatch::arg<&RoutineInput::every_minutes>("every_minutes"),
    dispatch::arg<&RoutineInput::name>("name", dispatch::TextUse::system),
    dispatch::arg<&RoutineInput::limit_policy>("limit_policy"),
    dispatch::arg<&RoutineInput::missed_policy>("missed_policy"),
    dispatch::arg<&RoutineInput::quiet>("quiet", dispatch::ArgNeed::optional),
    dispatch::arg<&RoutineInput::schedule>("schedule"),
});
Result<dispatch::BlockingJob> create_routine_command(const dispatch::CommandContext& ctx, RoutineInput in);
// A routine's fields changed; a missing one is kept.
struct RoutineChange {
  int64_t id = 0;
  std::optional<std::string> prompt, name, limit_policy, missed_policy;
  std::optional<Json> schedule;
  std::optional<bool> quiet;
};
inline constexpr auto update_routine_args = dispatch::arg_fields<RoutineChange>({
    dispatch::arg<&RoutineChange::id>("id"),
    dispatch::arg<&RoutineChange::prompt>("prompt"),
    dispatch::arg<&RoutineChange::name>("name", dispatch::TextUse::system),
    dispatch::arg<&RoutineChange::limit_policy>("limit_policy"),
    dispatch::arg<&RoutineChange::missed_policy>("missed_policy"),
    dispatch::arg<&RoutineChange::schedule>("schedule"),
    dispatch::arg<&RoutineChange::quiet>("quiet"),
});
Result<dispatch::BlockingJob> update_routine_command(const dispatch::CommandContext& ctx, RoutineChange c);

Result<dispatch::BlockingJob> set_routine_enabled_command(const dispatch::CommandContext& ctx,
                                                          dispatch::IdFlagRequest r);
Result<dispatch::BlockingJob> delete_routine_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

Result<dispatch::BlockingJob> run_routine_now_command(const dispatch::CommandContext& ctx, dispatch::RunNowRequest r);

}  // namespace pellakin::workflows

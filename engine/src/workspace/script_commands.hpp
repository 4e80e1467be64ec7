#pragma once
// The chat's project script commands: start one, list a chat's runs, read a run's output, stop it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::workspace {

struct ScriptRunRequest {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string script_id;
};
inline constexpr auto script_run_args = dispatch::arg_fields<ScriptRunRequest>({
    dispatch::arg<&ScriptRunRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ScriptRunRequest::thread_id>("thread_id"),
    dispatch::arg<&ScriptRunRequest::script_id>("script_id", dispatch::TextUse::system),
});
rt::Task<dispatch::CommandReply> script_run_command(dispatch::CommandContext ctx, ScriptRunRequest r);
Result<dispatch::BlockingJob> list_script_runs_command(const dispatch::CommandContext& ctx,
                                                       dispatch::AgentThreadRequest r);

// One run of a project script.
struct ScriptRunRef {
  std::string run_id;
};
inline constexpr auto script_run_ref_args =
    dispatch::arg_fields<ScriptRunRef>({dispatch::arg<&ScriptRunRef::run_id>("run_id", dispatch::TextUse::system)});
Result<dispatch::BlockingJob> script_output_command(const dispatch::CommandContext& ctx, ScriptRunRef r);

Result<dispatch::BlockingJob> script_stop_command(const dispatch::CommandContext& ctx, ScriptRunRef r);

}  // namespace pellakin::workspace

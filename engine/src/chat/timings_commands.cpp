#include "engine/src/chat/timings_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/chat/timings_report.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> task_timings_command(const dispatch::CommandContext& ctx, dispatch::AgentTaskRequest r) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r)]() -> dispatch::CommandReply {
    return chat::task_timings_body(*core, r.agent_id, r.task_id);
  });
}

Result<dispatch::BlockingJob> timings_summary_command(const dispatch::CommandContext& ctx,
                                                      dispatch::AgentLimitRequest r) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r)]() -> dispatch::CommandReply {
    return chat::timings_summary_body(*core, r.agent_id, r.limit);
  });
}

}  // namespace pellakin::chat

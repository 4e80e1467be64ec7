#include "engine/src/chat/timings_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/chat/timings_report.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> task_timings_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto agent_id = a.text("agent_id");
  auto task_id = a.i64("task_id");
  return dispatch::BlockingJob([core = ctx.core, agent_id = std::move(agent_id), task_id]() -> dispatch::CommandReply {
    return chat::task_timings_body(*core, agent_id, task_id);
  });
}

Result<dispatch::BlockingJob> timings_summary_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto agent_id = a.text("agent_id");
  auto limit = a.opt_i64("limit");
  return dispatch::BlockingJob([core = ctx.core, agent_id = std::move(agent_id), limit]() -> dispatch::CommandReply {
    return chat::timings_summary_body(*core, agent_id, limit);
  });
}

}  // namespace pellakin::chat

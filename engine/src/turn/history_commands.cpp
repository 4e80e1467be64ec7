#include "engine/src/turn/history_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/chat/history_pages.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/turn/stream/memory_relief.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::turn {

namespace {

// A task is counted at about 1 KiB of reply.
constexpr std::size_t kTaskReplyBytes = 1024;

}  // namespace

Result<dispatch::BlockingJob> list_tasks_command(const dispatch::CommandContext& ctx, dispatch::AgentPageRequest r) {
  return dispatch::BlockingJob([core = ctx.core, agent_id = std::move(r.agent_id), thread_id = r.thread_id,
                                before = r.before, limit = r.limit]() -> dispatch::CommandReply {
    auto page = chat::list_tasks_page(*core, agent_id, thread_id, before, limit);
    if (!page) return std::unexpected(page.error());
    turn::request_memory_relief(page->tasks * kTaskReplyBytes);
    return std::move(page->json);
  });
}

Result<dispatch::BlockingJob> list_messages_command(const dispatch::CommandContext& ctx, dispatch::AgentPageRequest r) {
  return dispatch::BlockingJob([core = ctx.core, agent_id = std::move(r.agent_id), before = r.before, limit = r.limit,
                                thread_id = r.thread_id]() -> dispatch::CommandReply {
    return chat::list_messages_page(*core, agent_id, thread_id, before, limit);
  });
}

}  // namespace pellakin::turn

#include "engine/src/dispatch/history_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/chat/history_pages.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/turn/memory_relief.hpp"

namespace pellakin::dispatch {

namespace {

// A task is counted at about 1 KiB of reply.
constexpr std::size_t kTaskReplyBytes = 1024;

}  // namespace

Result<BlockingJob> list_tasks_command(const CommandContext& ctx, const Json& args) {
  constexpr std::string_view kName = "list_tasks";
  auto agent_id = command_arg_string(args, kName, "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  auto thread_id = arg_opt_int(args, kName, "thread_id");
  if (!thread_id) return std::unexpected(thread_id.error());
  auto before = arg_opt_int(args, kName, "before");
  if (!before) return std::unexpected(before.error());
  auto limit = arg_opt_int(args, kName, "limit");
  if (!limit) return std::unexpected(limit.error());
  return BlockingJob([core = ctx.core, agent_id = std::move(*agent_id), thread_id = *thread_id, before = *before,
                      limit = *limit]() -> CommandReply {
    auto page = chat::list_tasks_page(*core, agent_id, thread_id, before, limit);
    if (!page) return std::unexpected(page.error());
    turn::request_memory_relief(page->tasks * kTaskReplyBytes);
    return std::move(page->json);
  });
}

Result<BlockingJob> list_messages_command(const CommandContext& ctx, const Json& args) {
  constexpr std::string_view kName = "list_messages";
  auto agent_id = command_arg_string(args, kName, "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  auto before = arg_opt_int(args, kName, "before");
  if (!before) return std::unexpected(before.error());
  auto limit = arg_opt_int(args, kName, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto thread_id = arg_opt_int(args, kName, "thread_id");
  if (!thread_id) return std::unexpected(thread_id.error());
  return BlockingJob([core = ctx.core, agent_id = std::move(*agent_id), thread_id = *thread_id, before = *before,
                      limit = *limit]() -> CommandReply {
    return chat::list_messages_page(*core, agent_id, thread_id, before, limit);
  });
}

}  // namespace pellakin::dispatch

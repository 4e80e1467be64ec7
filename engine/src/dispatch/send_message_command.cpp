#include "engine/src/dispatch/send_message_command.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/src/chat/prompt_queue.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/coding_git/worktree_prepare.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::dispatch {
namespace {

constexpr std::string_view kName = "send_message";

Result<std::vector<int64_t>> attachment_ids_arg(const Json& args) {
  std::vector<int64_t> ids;
  const Json* v = find_arg(args, "attachmentIds");
  if (!v || v->is_null()) return ids;
  if (!v->is_array()) return std::unexpected(invalid_args("attachmentIds", kName, json::invalid_type(*v, "a sequence")));
  for (const auto& item : *v) {
    auto id = json_as_i64(item);
    if (!id) return std::unexpected(invalid_args("attachmentIds", kName, id.error()));
    ids.push_back(*id);
  }
  return ids;
}

// A coding chat in its own worktree may not take messages while the worktree is made or broken,
// and a fresh one gets its worktree before its first message.
rt::Task<Status> worktree_gate(core::CorePtr core, const std::string& agent_id, int64_t thread_id,
                               const std::string& content) {
  auto agent = core::get_agent(*core, agent_id);
  if (!agent || !agent->coding.enabled || agent->coding.workspace_mode != "worktree") co_return Status{};
  auto thread = chat::load_thread_locked(*core, thread_id);
  if (!thread || thread->agent_id != agent_id || thread->archived) co_return Status{};
  auto history = core->with_db([&](sqlite::Database& db) { return chat::thread_has_history(db, thread_id); });
  const bool has_history = !history || *history;  // a failed look counts as history
  if (thread->workspace_state == "creating") co_return fail("The worktree is being created; try again in a moment");
  if (thread->workspace_state == "failed") {
    co_return failf("The worktree failed: {}. Retry it or use the project folder",
                    thread->workspace_error.value_or("unknown error"));
  }
  if (thread->workspace_state == "none" && !has_history) {
    auto preparing = coding_git::await_worktree_ready(core, thread_id, std::nullopt, std::nullopt, content);
    auto ready = co_await std::move(preparing);
    if (!ready) co_return failf("Could not create the worktree: {}", ready.error());
  }
  co_return Status{};
}

}  // namespace

rt::Task<CommandReply> send_message_command(CommandContext ctx, Json args) {
  auto agent_id = command_arg_string(args, kName, "agent_id");
  if (!agent_id) co_return std::unexpected(agent_id.error());
  auto content = command_arg_string(args, kName, "content");
  if (!content) co_return std::unexpected(content.error());
  auto attachments = attachment_ids_arg(args);
  if (!attachments) co_return std::unexpected(attachments.error());
  auto thread_id = arg_opt_int(args, kName, "thread_id");
  if (!thread_id) co_return std::unexpected(thread_id.error());
  auto reply_to = arg_opt_int(args, kName, "reply_to");
  if (!reply_to) co_return std::unexpected(reply_to.error());
  if (*thread_id) {
    auto gating = worktree_gate(ctx.core, *agent_id, **thread_id, *content);
    if (auto gate = co_await std::move(gating); !gate) co_return std::unexpected(gate.error());
  }
  chat::ThreadPrompt prompt;
  prompt.agent_id = std::move(*agent_id);
  prompt.content = std::move(*content);
  prompt.attachment_ids = std::move(*attachments);
  prompt.thread_id = *thread_id;
  prompt.reply_to = *reply_to;
  auto task = chat::queue_thread_prompt(*ctx.core, prompt);
  if (!task) co_return std::unexpected(task.error());
  co_return json::write(run::serialize_task(*task));
}

}  // namespace pellakin::dispatch

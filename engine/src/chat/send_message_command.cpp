#include "engine/src/chat/send_message_command.hpp"

#include <fmt/format.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/text/quoted_value.hpp"
#include "engine/src/chat/prompt_queue.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::chat {
namespace {

std::atomic<MessageWorktreeWait> message_worktree_wait{nullptr};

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
  auto wait = message_worktree_wait.load();
  if (thread->workspace_state == "none" && !has_history && wait) {
    auto preparing = wait(core, thread_id, content);
    auto ready = co_await std::move(preparing);
    if (!ready) co_return failf("Could not create the worktree: {}", ready.error());
  }
  co_return Status{};
}

}  // namespace

void set_message_worktree_wait(MessageWorktreeWait wait) { message_worktree_wait.store(wait); }

rt::Task<dispatch::CommandReply> send_message_command(dispatch::CommandContext ctx, ThreadPrompt prompt) {
  if (prompt.thread_id) {
    auto gating = worktree_gate(ctx.core, prompt.agent_id, *prompt.thread_id, prompt.content);
    if (auto gate = co_await std::move(gating); !gate) co_return std::unexpected(gate.error());
  }
  auto queued = chat::queue_thread_prompt(*ctx.core, prompt);
  // The words a caller matches stay first; the id sent and where the ids are follow.
  if (!queued && queued.error() == "agent not found")
    queued = failf("agent not found: {} (`list_agents` lists every agent with its id)", text::quoted_value(prompt.agent_id));
  // Written straight from the record: the queued task's value was already built once for its event.
  co_return run::reply_task(queued);
}

}  // namespace pellakin::chat

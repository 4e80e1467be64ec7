#include "engine/src/chat/prompt_queue.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "base/sqlite/cached_query.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/goal_hooks.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::chat {
namespace {

std::vector<int64_t> without_repeats(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  for (int64_t id : ids) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

struct Queued {
  Message message;
  run::Task task;
  std::optional<Thread> renamed;
};

}  // namespace

Status check_message_length(std::string_view content) {
  if (content.size() > kMaxMessageBytes) return fail("content is longer than 4MB");
  return {};
}

Result<run::Task> queue_thread_prompt(core::Core& core, const ThreadPrompt& prompt) {
  std::vector<int64_t> ids = without_repeats(prompt.attachment_ids);
  if (text::trim(prompt.content).empty() && ids.empty()) return fail("content must not be blank");
  if (auto ok = check_message_length(prompt.content); !ok) return std::unexpected(ok.error());
  if (ids.size() > kMaxPromptAttachments) return fail("Too many attachments");
  const std::string masked = rt::redact_secrets(prompt.content);
  const std::string& agent_id = prompt.agent_id;

  auto queued = core.with_db([&](sqlite::Database& db) -> Result<Queued> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return std::unexpected(tx.error().message);
    // Only whether the agent is there: its record is not needed here.
    auto agent = sqlite::cached_value<int64_t>(db, "SELECT 1 FROM agents WHERE id = ?1", agent_id);
    if (!agent) return std::unexpected(agent.error().message);
    if (!*agent) return fail("agent not found");
    if (auto ok = check_thread_of_agent(db, agent_id, prompt.thread_id); !ok) return std::unexpected(ok.error());

    std::optional<std::string> fallback;
    if (!ids.empty()) {
      auto name = attachment_name(db, ids.front());
      if (!name) return std::unexpected(name.error());
      fallback = std::move(*name);
    }
    // Before the message is stored: only a thread without a user message takes a title.
    auto renamed = set_thread_title(db, prompt.thread_id, masked, fallback);
    if (!renamed) return std::unexpected(renamed.error().message);

    auto message = insert_message(db, agent_id, prompt.thread_id, "user", masked);
    if (!message) return std::unexpected(message.error().message);
    auto task = run::insert_task(db, agent_id, masked, std::nullopt, prompt.thread_id, std::nullopt, false, prompt.sender);
    if (!task) return std::unexpected(task.error());
    if (prompt.no_secrets) {
      auto r = db.execute("UPDATE tasks SET no_secrets = 1 WHERE id = ?1", task->id);
      if (!r) return std::unexpected(r.error().message);
    }
    if (auto r = db.execute("UPDATE messages SET task_id = ?2 WHERE id = ?1", message->id, task->id); !r)
      return std::unexpected(r.error().message);
    if (prompt.reply_to) {
      auto linked = link_reply_to(db, message->id, *prompt.reply_to, agent_id, prompt.thread_id);
      if (!linked) return std::unexpected(linked.error());
      message->reply_to = *linked;
    }
    if (!ids.empty()) {
      if (auto linked = link_attachments(db, agent_id, message->id, ids); !linked)
        return std::unexpected(linked.error());
    }
    if (prompt.with_task) {
      if (auto r = prompt.with_task(db, task->id); !r) return std::unexpected(r.error().message);
    }
    std::vector<Message> one{std::move(*message)};
    // A fresh message has only the files just linked to it.
    if (!ids.empty()) {
      if (auto loaded = load_attachments(db, agent_id, one); !loaded) return std::unexpected(loaded.error());
    }

    Queued out{std::move(one.front()), std::move(*task), std::nullopt};
    if (*renamed) {
      // Read again for the `updated_at` the message gave it.
      auto again = load_thread(db, (*renamed)->id);
      if (!again) return std::unexpected(again.error().message);
      out.renamed = *again ? std::move(*again) : std::move(*renamed);
    }
    core::set_task_effort(core.task_effort_overrides, out.task.id, prompt.effort);
    if (auto c = tx->commit(); !c) {
      core::forget_task_effort(core.task_effort_overrides, out.task.id);
      return std::unexpected(c.error().message);
    }
    return out;
  });
  if (!queued) return std::unexpected(queued.error());

  core::emit_agent_message(core, write_message_json(queued->message));
  if (queued->renamed) emit_thread_event(core, *queued->renamed);
  core::locked_set_insert(core.prompt_task_ids, queued->task.id);
  core::wake_agent_loop_for_task(core, core::TaskEffect{agent_id, run::serialize_task(queued->task)});
  core::report_owner_task_queued(core, agent_id, prompt.thread_id, queued->task.id);
  return std::move(queued->task);
}

}  // namespace pellakin::chat

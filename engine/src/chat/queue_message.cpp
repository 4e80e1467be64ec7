#include "engine/src/chat/queue_message.hpp"

#include <optional>

#include "base/text/utf8.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/chat/prompt_queue.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/goal_hooks.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::chat {

Status check_message_target(core::Core& core, std::string_view agent_id, std::string_view content) {
  if (text::trim(content).empty()) return fail("content must not be blank");
  if (auto ok = check_message_length(content); !ok) return ok;
  if (!core::get_agent(core, agent_id)) return fail("agent not found");
  return {};
}

sqlite::Result<int> attach_message_to_task(sqlite::Database& db, std::string_view agent_id,
                                           std::string_view content, int64_t task_id) {
  auto st = db.cached(
      "UPDATE messages SET task_id = ?3 WHERE id = (\n"
      "            SELECT id FROM messages\n"
      "            WHERE agent_id = ?1 AND role = 'user' AND content = ?2 AND task_id IS NULL\n"
      "              AND thread_id IS (SELECT thread_id FROM tasks WHERE id = ?3)\n"
      "            ORDER BY id DESC LIMIT 1\n"
      "        )");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(agent_id, content, task_id); !b) return std::unexpected(b.error());
  return (*st)->run();
}

namespace {

// The task and its message's link in one commit: a refused link queues nothing, so a caller told
// of the failure never finds the task run anyway. Inside a caller's transaction that transaction
// decides. `store` first puts the message itself in that commit.
Result<run::Task> insert_message_task(sqlite::Database& db, std::string_view agent_id, std::string_view prompt,
                                      std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                                      const std::optional<run::TaskSender>& sender,
                                      const std::optional<std::string>& source, std::optional<Message>* store) {
  std::optional<sqlite::Transaction> tx;
  if (!db.in_transaction()) {
    auto begun = sqlite::Transaction::immediate(db);
    if (!begun) return fail(begun.error().message);
    tx.emplace(std::move(*begun));
  }
  if (store) {
    auto message = insert_message(db, agent_id, thread_id, "user", prompt);
    if (!message) return fail(message.error().message);
    store->emplace(std::move(*message));
  }
  auto task = run::insert_task(db, agent_id, prompt, routine_id, thread_id, source, false, sender);
  if (!task) return task;
  if (auto linked = attach_message_to_task(db, agent_id, prompt, task->id); !linked)
    return fail(linked.error().message);
  if (tx) {
    if (auto committed = tx->commit(); !committed) return fail(committed.error().message);
  }
  return task;
}

}  // namespace

Result<run::Task> insert_message_with_task(sqlite::Database& db, std::string_view agent_id, std::string_view prompt,
                                           std::optional<int64_t> thread_id, std::optional<Message>& stored) {
  return insert_message_task(db, agent_id, prompt, std::nullopt, thread_id, std::nullopt, std::nullopt, &stored);
}

void announce_queued_task(core::Core& core, const run::Task& task) {
  core::report_owner_task_queued(core, task.agent_id, task.thread_id, task.id);
  core::wake_agent_loop_for_task(core, core::TaskEffect{task.agent_id, run::serialize_task(task)});
}

Result<run::Task> queue_task_for_message(core::Core& core, std::string_view agent_id, std::string_view content,
                                         std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                                         const std::optional<run::TaskSender>& sender) {
  std::string prompt = rt::redact_secrets(content);
  return core.with_db([&](sqlite::Database& db) {
    return insert_message_task(db, agent_id, prompt, routine_id, thread_id, sender, std::nullopt, nullptr);
  });
}

Result<run::Task> store_message_with_task(core::Core& core, std::string_view agent_id, std::string_view content,
                                          std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                                          const std::optional<run::TaskSender>& sender,
                                          const std::optional<std::string>& source) {
  std::string prompt = rt::redact_secrets(content);
  std::optional<Message> stored;
  auto task = core.with_db([&](sqlite::Database& db) {
    return insert_message_task(db, agent_id, prompt, routine_id, thread_id, sender, source, &stored);
  });
  if (!task) return task;
  core::emit_agent_message(core, write_message_json(*stored));
  return task;
}

Result<run::Task> queue_message_task(core::Core& core, std::string_view agent_id, std::string_view content,
                                     std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                                     const std::optional<run::TaskSender>& sender) {
  auto task = queue_task_for_message(core, agent_id, content, routine_id, thread_id, sender);
  if (task) announce_queued_task(core, *task);
  return task;
}

Result<run::Task> queue_stored_message(core::Core& core, std::string_view agent_id, std::string_view content,
                                       std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                                       const std::optional<run::TaskSender>& sender) {
  auto task = store_message_with_task(core, agent_id, content, routine_id, thread_id, sender);
  if (task) announce_queued_task(core, *task);
  return task;
}

Result<run::Task> queue_text_a_run_missed(core::Core& core, std::string_view agent_id, std::string_view content,
                                          std::optional<int64_t> thread_id) {
  std::string prompt = rt::redact_secrets(content);
  std::optional<Message> stored;
  auto task = core.with_db([&](sqlite::Database& db) -> Result<run::Task> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    // A steer's copy is linked to no task; a queued prompt sent into the run, to the task that
    // was cancelled for it.
    auto copy = db.query_value<int64_t>(
        "SELECT id FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role = 'user' AND content = ?3 AND "
        "(task_id IS NULL OR task_id IN (SELECT id FROM tasks WHERE status = 'cancelled')) ORDER BY id DESC LIMIT 1",
        agent_id, thread_id, prompt);
    if (!copy) return fail(copy.error().message);
    if (!*copy) {
      auto task = insert_message_task(db, agent_id, prompt, std::nullopt, thread_id, std::nullopt, std::nullopt, &stored);
      if (!task) return task;
      if (auto committed = tx->commit(); !committed) return fail(committed.error().message);
      return task;
    }
    auto task = run::insert_task(db, agent_id, prompt, std::nullopt, thread_id, std::nullopt, false, std::nullopt);
    if (!task) return task;
    if (auto linked = db.execute("UPDATE messages SET task_id = ?2 WHERE id = ?1", **copy, task->id); !linked)
      return fail(linked.error().message);
    if (auto committed = tx->commit(); !committed) return fail(committed.error().message);
    return task;
  });
  if (!task) return task;
  if (stored) core::emit_agent_message(core, write_message_json(*stored));
  announce_queued_task(core, *task);
  return task;
}

Result<run::Task> queue_user_message(core::Core& core, std::string_view recipient, std::string_view text,
                                     std::optional<int64_t> routine_id,
                                     const std::optional<run::TaskSender>& sender) {
  if (auto ok = check_message_target(core, recipient, text); !ok) return std::unexpected(ok.error());
  // Stored with secrets hidden, the same text the task's prompt gets, so the link finds it; the
  // message and its task go in together or not at all.
  return queue_stored_message(core, recipient, text, routine_id, std::nullopt, sender);
}

}  // namespace pellakin::chat

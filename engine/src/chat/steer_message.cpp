#include "engine/src/chat/steer_message.hpp"

#include "engine/src/chat/event_payloads.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::chat {

namespace {

struct SteerTarget {
  SteerStored where;
  std::optional<Thread> renamed;
  std::optional<Message> stored;
};

}  // namespace

Result<SteerStored> store_steer_message(core::Core& core, const std::string& agent_id, const std::string& content,
                                        std::optional<int64_t> thread_id) {
  if (auto ok = check_message_target(core, agent_id, content); !ok) return std::unexpected(ok.error());
  const std::string masked = rt::redact_secrets(content);
  auto target = core.with_db([&](sqlite::Database& db) -> Result<SteerTarget> {
    if (auto ok = check_thread_of_agent(db, agent_id, thread_id); !ok) return std::unexpected(ok.error());
    // The title and the message in one commit: a refused store leaves the chat as it was, and the
    // sender is told rather than the text written into the run unrecorded.
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return std::unexpected(tx.error().message);
    SteerTarget out;
    auto running = db.query_value<int64_t>(
        "SELECT id FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status = 'running' ORDER BY id LIMIT 1", agent_id,
        thread_id);
    if (!running) return std::unexpected(running.error().message);
    if (*running) out.where.running = **running;
    auto renamed = set_thread_title(db, thread_id, masked, std::nullopt);
    if (!renamed) return std::unexpected(renamed.error().message);
    out.renamed = std::move(*renamed);
    if (out.where.running) {
      auto stored = insert_message(db, agent_id, thread_id, "user", masked);
      if (!stored) return std::unexpected(stored.error().message);
      out.stored = std::move(*stored);
    } else {
      // An idle chat: the message and its task together, so a refused task leaves no message
      // that a resend would show twice.
      auto task = insert_message_with_task(db, agent_id, masked, thread_id, out.stored);
      if (!task) return std::unexpected(task.error());
      out.where.queued = std::move(*task);
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().message);
    return out;
  });
  if (!target) return std::unexpected(target.error());
  if (target->renamed) emit_thread_event(core, *target->renamed);
  core::emit_agent_message(core, write_message_json(*target->stored));
  target->where.copy = target->stored->id;
  return std::move(target->where);
}

Result<run::Task> queue_undelivered_steer(core::Core& core, const std::string& agent_id, const std::string& content,
                                          std::optional<int64_t> thread_id, int64_t copy) {
  auto queued = queue_message_task(core, agent_id, content, std::nullopt, thread_id);
  if (queued) return queued;
  // Only while nothing took it up meanwhile; a database refusing this too leaves it as it is.
  auto gone = core.with_db(
      [&](sqlite::Database& db) { return db.execute("DELETE FROM messages WHERE id = ?1 AND task_id IS NULL", copy); });
  if (gone && *gone > 0) emit_message_deleted(core, copy, agent_id, thread_id);
  return queued;
}

}  // namespace pellakin::chat

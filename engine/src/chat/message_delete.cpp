#include "engine/src/chat/message_delete.hpp"

#include "engine/src/chat/attachment.hpp"
#include "engine/src/chat/event_payloads.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/chat/thread_store.hpp"

namespace pellakin::chat {

namespace {

struct DeletedMessage {
  MessageBrief brief;
  std::vector<Attachment> files;
};

Result<DeletedMessage> delete_message_rows(sqlite::Database& db, int64_t message_id) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(tx.error().message);
  auto brief = load_message_brief(db, message_id);
  if (!brief) return fail(brief.error().message);
  if (!*brief) return fail("Unknown message");
  const MessageBrief& m = **brief;
  if (m.thread_id) {
    auto hidden = thread_hidden_or_channel(db, *m.thread_id);
    if (!hidden) return fail(hidden.error().message);
    if (*hidden) return fail("Unknown message");
  }
  if (m.task_id) {
    auto status = db.query_value<std::string>("SELECT status FROM tasks WHERE id = ?1", *m.task_id);
    if (!status) return fail(status.error().message);
    if (*status && (**status == "queued" || **status == "running")) return fail("Message is in use");
  }
  // A run that started before the message may have it in its context already.
  auto running = db.query_value<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status = 'running' "
      "AND created_at <= ?3)",
      m.agent_id, m.thread_id, m.created_at);
  if (!running) return fail(running.error().message);
  if (running->value_or(0) != 0) return fail("Message is in use");
  auto files = list_message_attachments(db, message_id);
  if (!files) return std::unexpected(files.error());
  if (auto d = db.execute("DELETE FROM attachments WHERE message_id = ?1", message_id); !d) return fail(d.error().message);
  if (auto d = db.execute("DELETE FROM messages WHERE id = ?1", message_id); !d) return fail(d.error().message);
  if (m.role == "assistant") {
    auto read = db.execute("UPDATE chat_reads SET unread = MAX(unread - 1, 0) WHERE agent_id = ?1 AND thread_key = ?2 "
                           "AND last_read_id < ?3",
                           m.agent_id, m.thread_id.value_or(0), message_id);
    if (!read) return fail(read.error().message);
  }
  if (auto c = tx->commit(); !c) return fail(c.error().message);
  return DeletedMessage{std::move(**brief), std::move(*files)};
}

}  // namespace

Status delete_message(core::Core& core, int64_t message_id) {
  auto deleted = core.with_db([&](sqlite::Database& db) { return delete_message_rows(db, message_id); });
  if (!deleted) return std::unexpected(deleted.error());
  delete_attachment_files(core.data_dir, deleted->files);
  emit_message_deleted(core, message_id, deleted->brief.agent_id, deleted->brief.thread_id);
  return {};
}

}  // namespace pellakin::chat

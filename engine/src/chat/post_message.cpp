#include "engine/src/chat/post_message.hpp"

#include "base/sqlite/one_commit.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::chat {

void post_agent_message(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                        std::string_view role, std::string_view text) {
  (void)store_agent_message(core, agent_id, thread_id, role, text);
}

Status store_agent_message(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                           std::string_view role, std::string_view text) {
  // Tool steps are posted by the provider turn with their step record; the notes here are plain.
  std::string clean = rt::redact_secrets(text);
  // The message, its thread's time and its unread mark in one commit.
  auto stored = core.with_db([&](sqlite::Database& db) {
    return sqlite::in_one_commit(db, [&](sqlite::Database& d) { return chat::insert_message(d, agent_id, thread_id, role, clean); });
  });
  if (!stored) return fail(stored.error().message);
  core::emit_agent_message(core, chat::write_message_json(*stored));
  return {};
}

void post_agent_message_with_meta(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                                  std::string_view role, std::string_view text, std::string_view meta) {
  std::string clean = rt::redact_secrets(text);
  auto stored = core.with_db([&](sqlite::Database& db) {
    return sqlite::in_one_commit(db, [&](sqlite::Database& d) -> sqlite::Result<Message> {
      auto message = chat::insert_message(d, agent_id, thread_id, role, clean);
      if (!message) return message;
      if (auto set = d.execute("UPDATE messages SET meta = ?2 WHERE id = ?1", message->id, meta); !set) {
        return std::unexpected(set.error());
      }
      if (auto parsed = parse_message_meta(meta)) message->meta = std::move(*parsed);
      return message;
    });
  });
  if (!stored) return;
  core::emit_agent_message(core, chat::write_message_json(*stored));
}

}  // namespace pellakin::chat

#include "engine/src/chat/chat_reads.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::chat {
namespace {

int64_t thread_key(std::optional<int64_t> thread_id) { return thread_id.value_or(0); }

constexpr record::Field<ChatRead> chat_read_fields[] = {
    {"agentId", &ChatRead::agent_id}, {"threadId", &ChatRead::thread_id},
    {"lastReadId", &ChatRead::last_read_id}, {"unread", &ChatRead::unread},
};

// The agent's record has the unread total of its chats; it changed with the marker.
void publish_agent(core::Core& core, const std::string& agent_id) {
  auto agent = core.with_db([&](sqlite::Database& db) { return agent::load_agent(db, agent_id); });
  if (!agent || !*agent) return;
  core::emit_event_json(core, core::events::agent, agent::agent_value(**agent));
}

// Steps shared by both marking commands: the agent and the chat must exist.
Status check_chat(sqlite::Database& db, const std::string& agent_id, std::optional<int64_t> thread_id) {
  auto agent = agent::load_agent(db, agent_id);
  if (!agent) return std::unexpected(agent.error().message);
  if (!*agent) return fail("agent not found");
  return check_agent_thread(db, agent_id, thread_id);
}

// The message must be one of this chat's.
Status check_message(sqlite::Database& db, const std::string& agent_id, std::optional<int64_t> thread_id,
                     int64_t message_id) {
  auto ref = load_message_brief(db, message_id);
  if (!ref) return std::unexpected(ref.error().message);
  if (!*ref || (*ref)->agent_id != agent_id || (*ref)->thread_id != thread_id) return fail("Unknown message");
  return {};
}

template <class F>
Result<ChatRead> mark(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id, F&& target) {
  auto written = core.with_db([&](sqlite::Database& db) -> Result<ChatRead> {
    if (auto ok = check_chat(db, agent_id, thread_id); !ok) return std::unexpected(ok.error());
    auto last_read = target(db);
    if (!last_read) return std::unexpected(last_read.error());
    auto read = store_chat_read(db, agent_id, thread_id, *last_read);
    if (!read) return std::unexpected(read.error().message);
    return std::move(*read);
  });
  if (written) publish_agent(core, agent_id);
  return written;
}

}  // namespace

Json chat_read_json(const ChatRead& r) { return record::to_json<ChatRead>(r, chat_read_fields); }

sqlite::Result<ChatRead> store_chat_read(sqlite::Database& db, const std::string& agent_id,
                                         std::optional<int64_t> thread_id, int64_t last_read_id) {
  auto unread = db.query_value<int64_t>(
      "SELECT COUNT(*) FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role = 'assistant' AND id > ?3",
      agent_id, thread_id, last_read_id);
  if (!unread) return std::unexpected(unread.error());
  int64_t count = unread->value_or(0);
  auto r = db.execute(
      "INSERT INTO chat_reads (agent_id, thread_key, last_read_id, unread) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (agent_id, thread_key) DO UPDATE SET last_read_id = ?3, unread = ?4",
      agent_id, thread_key(thread_id), last_read_id, count);
  if (!r) return std::unexpected(r.error());
  return ChatRead{agent_id, thread_id, last_read_id, count};
}

Result<std::vector<ChatRead>> list_chat_reads(core::Core& core, const std::optional<std::string>& agent_id) {
  return core.with_db([&](sqlite::Database& db) -> Result<std::vector<ChatRead>> {
    auto st = db.query(
        "SELECT agent_id, thread_key, last_read_id, unread FROM chat_reads WHERE ?1 IS NULL OR agent_id = ?1 "
        "ORDER BY agent_id, thread_key",
        agent_id);
    if (!st) return std::unexpected(st.error().message);
    std::vector<ChatRead> out;
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error().message);
      if (!*has) return out;
      int64_t key = st->int64(1);
      out.push_back({st->text(0), key == 0 ? std::nullopt : std::optional<int64_t>(key), st->int64(2), st->int64(3)});
    }
  });
}

Result<ChatRead> mark_chat_read(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                                std::optional<int64_t> message_id) {
  return mark(core, agent_id, thread_id, [&](sqlite::Database& db) -> Result<int64_t> {
    int64_t target = 0;
    if (message_id) {
      if (auto ok = check_message(db, agent_id, thread_id, *message_id); !ok) return std::unexpected(ok.error());
      target = *message_id;
    } else {
      auto last = db.query_value<int64_t>(
          "SELECT COALESCE(MAX(id), 0) FROM messages WHERE agent_id = ?1 AND thread_id IS ?2", agent_id, thread_id);
      if (!last) return std::unexpected(last.error().message);
      target = last->value_or(0);
    }
    auto current = db.query_value<int64_t>(
        "SELECT last_read_id FROM chat_reads WHERE agent_id = ?1 AND thread_key = ?2", agent_id, thread_key(thread_id));
    if (!current) return std::unexpected(current.error().message);
    return std::max(target, current->value_or(0));
  });
}

Result<ChatRead> mark_chat_unread(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                                  std::optional<int64_t> message_id) {
  return mark(core, agent_id, thread_id, [&](sqlite::Database& db) -> Result<int64_t> {
    if (message_id) {
      if (auto ok = check_message(db, agent_id, thread_id, *message_id); !ok) return std::unexpected(ok.error());
      return *message_id - 1;
    }
    auto last = db.query_value<std::optional<int64_t>>(
        "SELECT MAX(id) FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role = 'assistant'", agent_id,
        thread_id);
    if (!last) return std::unexpected(last.error().message);
    if (!*last || !**last) return fail("Unknown message");
    return ***last - 1;
  });
}

}  // namespace pellakin::chat

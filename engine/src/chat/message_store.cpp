#include "engine/src/chat/message_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>

#include "base/core/clock.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "base/sqlite/row_values.hpp"
#include "engine/src/chat/message_fields.hpp"

namespace pellakin::chat {
namespace {

template <class T, class F>
std::optional<T> side_record(const std::optional<std::string>& text, F&& parse) {
  if (!text) return std::nullopt;
  auto r = parse(*text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

sqlite::Result<Message> map_message_row(const sqlite::Statement& st) {
  Message m;
  sqlite::row::Reader r{st, std::nullopt};
  std::optional<std::string> step, compaction, meta;
  if (auto read = record::read_row<Message>(st, m, message_fields); !read) r.error = read.error();
  r(step, sqlite::row::opt_text, 7);
  r(compaction, sqlite::row::opt_text, 9);
  r(meta, sqlite::row::opt_text, 10);
  if (r.error) return std::unexpected(*r.error);
  m.step = side_record<run::Step>(step, run::parse_step);
  m.compaction = side_record<Compaction>(compaction, parse_compaction);
  m.meta = side_record<MessageMeta>(meta, parse_message_meta);
  return m;
}

sqlite::Result<std::optional<MessageBrief>> load_message_brief(sqlite::Database& db, int64_t message_id) {
  auto st = db.cached("SELECT agent_id, thread_id, role, task_id, created_at FROM messages WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(message_id); !b) return std::unexpected(b.error());
  auto has = (*st)->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<MessageBrief>();
  MessageBrief brief;
  sqlite::row::Reader r{**st, std::nullopt};
  r(brief.agent_id, sqlite::row::text, 0);
  r(brief.thread_id, sqlite::row::opt_integer, 1);
  r(brief.role, sqlite::row::text, 2);
  r(brief.task_id, sqlite::row::opt_integer, 3);
  r(brief.created_at, sqlite::row::integer, 4);
  if (r.error) return std::unexpected(*r.error);
  return std::optional<MessageBrief>(std::move(brief));
}

sqlite::Result<std::optional<Message>> load_message_row(sqlite::Database& db, int64_t message_id) {
  auto st = db.cached(fmt::format("SELECT {} FROM messages WHERE id = ?1", MESSAGE_COLUMNS));
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(message_id); !b) return std::unexpected(b.error());
  auto has = (*st)->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<Message>();
  auto message = map_message_row(**st);
  if (!message) return std::unexpected(message.error());
  return std::optional<Message>(std::move(*message));
}

sqlite::Result<void> expect_message_parameters(sqlite::Statement& st, int count) {
  return agent::expect_parameter_count(st, count);
}

sqlite::Result<Message> step_message_row(sqlite::Statement& st) {
  auto has = st.step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(agent::no_rows_error());
  return map_message_row(st);
}

sqlite::Result<Message> insert_message(sqlite::Database& db, std::string_view agent_id,
                                       std::optional<int64_t> thread_id, std::string_view role,
                                       std::string_view content) {
  int64_t now = now_unix_ms();
  auto st = db.cached(fmt::format("INSERT INTO messages (agent_id, thread_id, role, content, created_at) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5) RETURNING {}",
                                  MESSAGE_COLUMNS));
  if (!st) return std::unexpected(st.error());
  auto message = query_row_message(**st, agent_id, thread_id, role, content, now);
  if (!message) return message;
  if (thread_id) {
    auto bumped = db.execute("UPDATE threads SET updated_at = ?2 WHERE id = ?1", *thread_id, now);
    if (!bumped) return std::unexpected(bumped.error());
  }
  if (role == "assistant") {
    // Only chats the owner sees keep read markers: the main chat and the plain threads.
    auto counted = db.execute(
        "INSERT INTO chat_reads (agent_id, thread_key, last_read_id, unread) "
        "SELECT ?1, COALESCE(?2, 0), ?3 - 1, 1 WHERE ?2 IS NULL OR EXISTS "
        "(SELECT 1 FROM threads WHERE id = ?2 AND hidden = 0 AND channel_id IS NULL) "
        "ON CONFLICT (agent_id, thread_key) DO UPDATE SET unread = unread + 1",
        agent_id, thread_id, message->id);
    if (!counted) return std::unexpected(counted.error());
  }
  return message;
}

Result<std::optional<int64_t>> link_reply_to(sqlite::Database& db, int64_t message_id, int64_t target_id,
                                             const std::string& agent_id, std::optional<int64_t> thread_id) {
  auto linked = db.query_value<std::optional<int64_t>>(
      "UPDATE messages SET reply_to = ?2 WHERE id = ?1 AND EXISTS "
      "(SELECT 1 FROM messages WHERE id = ?2 AND agent_id = ?3 AND thread_id IS ?4) RETURNING reply_to",
      message_id, target_id, agent_id, thread_id);
  if (!linked) return std::unexpected(linked.error().message);
  if (!*linked) return std::optional<int64_t>();
  return **linked;
}

Status load_attachments(sqlite::Database& db, const std::string& agent_id, std::vector<Message>& messages) {
  if (messages.empty()) return {};
  auto [lo, hi] = std::minmax_element(messages.begin(), messages.end(),
                                      [](const Message& a, const Message& b) { return a.id < b.id; });
  auto rows = attachments_in_message_range(db, agent_id, lo->id, hi->id);
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<int64_t, std::vector<Attachment>> by_message;
  for (auto& a : *rows) by_message[*a.message_id].push_back(std::move(a));
  for (auto& m : messages) {
    auto it = by_message.find(m.id);
    m.attachments = it == by_message.end() ? std::vector<Attachment>() : it->second;
  }
  return {};
}

}  // namespace pellakin::chat

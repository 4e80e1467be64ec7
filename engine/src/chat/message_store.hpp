#pragma once
// Reading and storing messages. Every query that yields a message selects (or returns)
// MESSAGE_COLUMNS and maps the row with map_message_row. The caller holds the database lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/chat/message.hpp"

namespace pellakin::chat {

inline constexpr std::string_view MESSAGE_COLUMNS =
    "id, agent_id, role, content, created_at, reaction, thread_id, step, reply_to, compaction, meta";

// A plain column of the wrong storage type fails the row; side-record JSON that does not read
// gives none. `attachments` stays empty.
sqlite::Result<Message> map_message_row(const sqlite::Statement& row);

// What the chat commands check before they act on one message.
struct MessageBrief {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string role;
  std::optional<int64_t> task_id;
  int64_t created_at = 0;
};
sqlite::Result<std::optional<MessageBrief>> load_message_brief(sqlite::Database& db, int64_t message_id);

// The whole row of one message (attachments not filled); none when there is no such message.
sqlite::Result<std::optional<Message>> load_message_row(sqlite::Database& db, int64_t message_id);

// Binds `args` (their number must be the statement's parameter count), steps once and maps the
// first row; no row is the "Query returned no rows" error.
sqlite::Result<void> expect_message_parameters(sqlite::Statement& st, int count);
sqlite::Result<Message> step_message_row(sqlite::Statement& st);
template <class... A>
sqlite::Result<Message> query_row_message(sqlite::Statement& st, const A&... args) {
  if (auto n = expect_message_parameters(st, static_cast<int>(sizeof...(A))); !n) return std::unexpected(n.error());
  if (auto b = st.bind_all(args...); !b) return std::unexpected(b.error());
  return step_message_row(st);
}

// Stores one message of the chat (thread none: the main chat), moves the thread's `updated_at`
// and, for an assistant message of a chat the owner sees, counts it unread. Publishes nothing;
// opens no transaction of its own.
sqlite::Result<Message> insert_message(sqlite::Database& db, std::string_view agent_id,
                                       std::optional<int64_t> thread_id, std::string_view role,
                                       std::string_view content);

// Links the message to the one it answers, when that is a message of the same agent in the same
// chat; the stored link, or nothing when the target was not acceptable.
Result<std::optional<int64_t>> link_reply_to(sqlite::Database& db, int64_t message_id, int64_t target_id,
                                             const std::string& agent_id, std::optional<int64_t> thread_id);

// Fills each listed message's attachments (rows in id order) with one query over the id range
// of the list; a database error changes no message.
Status load_attachments(sqlite::Database& db, const std::string& agent_id, std::vector<Message>& messages);

}  // namespace pellakin::chat

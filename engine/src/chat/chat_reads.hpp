#pragma once
// Read markers of an agent's chats (its main chat and each thread): the last message the owner
// has seen and the number of assistant messages after it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

struct ChatRead {
  std::string agent_id;
  std::optional<int64_t> thread_id;  // none: the main chat (stored key 0)
  int64_t last_read_id = 0;
  int64_t unread = 0;
  bool operator==(const ChatRead&) const = default;
};

// agentId, threadId, lastReadId, unread.
Json chat_read_json(const ChatRead& read);

// Writes the marker with the assistant messages above `last_read_id` counted afresh.
sqlite::Result<ChatRead> store_chat_read(sqlite::Database& db, const std::string& agent_id,
                                         std::optional<int64_t> thread_id, int64_t last_read_id);

// Every marker (of one agent, or of all), per agent with the main chat first.
Result<std::vector<ChatRead>> list_chat_reads(core::Core& core, const std::optional<std::string>& agent_id);
// Marks the chat read up to the message (default: its last one); never moves the marker back.
Result<ChatRead> mark_chat_read(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                                std::optional<int64_t> message_id);
// Marks the message (default: the chat's last assistant message) and everything after it unread.
Result<ChatRead> mark_chat_unread(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                                  std::optional<int64_t> message_id);

}  // namespace pellakin::chat

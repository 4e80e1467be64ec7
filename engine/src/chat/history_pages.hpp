#pragma once
// Paging back through a chat: its tasks and its messages, newest rows below an exclusive
// `before` id, each page answered oldest first. Without a thread, tasks are those of every chat
// of the agent and messages those of its main chat.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/chat/message.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

inline constexpr int64_t kDefaultPageSize = 200;
inline constexpr int64_t kMaxPageSize = 1000;

// `limit` held to 1..1000; 200 when not given.
int64_t history_page_size(std::optional<int64_t> limit);

struct TaskPage {
  std::string json;
  std::size_t tasks = 0;
};
// The finished, running and failed tasks of the page, oldest first; the first page (no
// `before`) also carries every queued task of the selection in queue order.
Result<TaskPage> list_tasks_page(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                                 std::optional<int64_t> before, std::optional<int64_t> limit);

// The page's messages with their attachments, oldest first. The caller holds the database lock.
sqlite::Result<std::vector<Message>> load_message_page(sqlite::Database& db, const std::string& agent_id,
                                                       std::optional<int64_t> thread_id,
                                                       std::optional<int64_t> before, int64_t page_size);
Result<std::string> list_messages_page(core::Core& core, const std::string& agent_id,
                                       std::optional<int64_t> thread_id, std::optional<int64_t> before,
                                       std::optional<int64_t> limit);

}  // namespace pellakin::chat

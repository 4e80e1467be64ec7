#pragma once
// The prefaces a fresh session of an agent's main chat starts with once the old session's cache
// went cold: its running summary and last messages (the summary restart), or the last messages
// alone (the fresh session). Only messages without a chat thread are used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::pipeline {

// Every "<" written as "&lt;", so quoted text cannot open or close a tag of the prompt.
std::string escape_lt(std::string_view s);

struct ChatLine {
  int64_t id = 0;
  std::string role;
  std::string content;
};

// Up to 200 user and assistant messages of the main chat, oldest first, without those of this
// task and of the agent's queued tasks; none on an error. Takes the database lock.
std::optional<std::vector<ChatLine>> recent_main_chat_messages(core::Core& core, std::string_view agent_id,
                                                               int64_t task_id);

// The newest messages within 16,000 characters, at most 6, oldest first; none when a message
// left out lies above `summary_upto` (the summary would not reach the kept ones).
std::optional<std::vector<ChatLine>> pick_last_messages(const std::vector<ChatLine>& lines,
                                                        std::optional<int64_t> summary_upto);

// None without a summary, without readable messages, or when the summary does not reach them.
std::optional<std::string> summary_restart_preface(core::Core& core, std::string_view agent_id, int64_t task_id);
std::string fresh_session_preface(core::Core& core, std::string_view agent_id, int64_t task_id,
                                  int64_t context_tokens);

// False also on a database error. Hold the database lock.
bool summary_restart_exists(sqlite::Database& db, int64_t task_id);

}  // namespace pellakin::pipeline

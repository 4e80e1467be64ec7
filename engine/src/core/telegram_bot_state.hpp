#pragma once
// What the Telegram bot keeps in the engine state: the running bot's stop flag, its last error,
// the pairing attempts and wrong codes since the last rotation, and the short rate histories.
// Each behind its own lock; all are lost at restart.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/src/core/locked.hpp"

namespace pellakin::core {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct TelegramBotState {
  // The stop flag of the running bot thread; empty when none runs.
  Locked<StopFlag> bot_slot;
  Locked<std::optional<std::string>> error;
  // Chats that sent a pairing command since the last explicit rotation.
  Locked<std::set<int64_t>> pairing_attempts;
  Locked<uint64_t> wrong_code_count{0};
  // Paired chat id -> receive times (Unix ms) within the flood window.
  Locked<std::map<int64_t, std::vector<int64_t>>> chat_flood;
  // Task id -> the chat its answer goes to. The lock is held while such a task is queued, so a
  // run cannot end before its chat is recorded; taken before the database lock, never inside it.
  std::mutex tasks_lock;
  std::map<int64_t, int64_t> tasks;
  // Agent id -> times (Unix ms) of its recent posts.
  Locked<std::map<std::string, std::vector<int64_t>>> post_history;
};

}  // namespace pellakin::core

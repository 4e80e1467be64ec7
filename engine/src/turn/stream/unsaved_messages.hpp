#pragma once
// A turn's chat messages whose store the database refused (a full disk, another program holding
// the write lock), in order: each later message waits behind them, and the turn's end stores
// them before the turn is over, so that a turn told as done never lacks its answer.
#include <string>
#include <utility>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::turn {

struct UnsavedMessages {
  std::vector<std::pair<std::string, std::string>> messages;  // role, content
  std::string why;                                            // the database's last refusal

  // Stores what waits, then `role` `content` after it; false when the database still refuses
  // (the rest kept in order).
  bool store(core::Core& core, const run::Task& task, std::string role, std::string content);
  // Stores only what waits.
  bool store(core::Core& core, const run::Task& task);
};

// Stores what waits, trying again every 2 s for as long as the database refuses it (said on
// standard error, and in the chat once it is stored).
rt::Task<void> store_unsaved_messages(core::Core& core, const run::Task& task, UnsavedMessages& unsaved);

}  // namespace pellakin::turn

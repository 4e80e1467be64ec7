#pragma once
// The chat's side of steering: the checks, the chat's running task and the message stored once
// in the transcript before it is written into that task's program, or with its task where the chat
// is idle.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::chat {

// Where a steering text went once stored: the chat's running task with the lowest id, or, with
// none running, the task it was queued as in the same commit.
struct SteerStored {
  std::optional<int64_t> running;
  std::optional<run::Task> queued;
};
// "content must not be blank", "agent not found", "Unknown thread" or a database error, with
// nothing stored; otherwise the message is in the chat (titling it while its title is
// automatic), and queued as the chat's task where no task of the chat runs. A queued task is
// left to the caller to announce.
Result<SteerStored> store_steer_message(core::Core& core, const std::string& agent_id, const std::string& content,
                                        std::optional<int64_t> thread_id);

}  // namespace pellakin::chat

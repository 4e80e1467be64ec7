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
  int64_t copy = 0;  // the chat's message of it
};
// "content must not be blank", "agent not found", "Unknown thread" or a database error, with
// nothing stored; otherwise the message is in the chat (titling it while its title is
// automatic), and queued as the chat's task where no task of the chat runs. A queued task is
// left to the caller to announce.
Result<SteerStored> store_steer_message(core::Core& core, const std::string& agent_id, const std::string& content,
                                        std::optional<int64_t> thread_id);

// The running task did not take the text in: it is queued as the chat's next task linked to its
// copy. Refused, the copy leaves the chat too (announced), so the sender told of the error may
// send it again without it showing twice.
Result<run::Task> queue_undelivered_steer(core::Core& core, const std::string& agent_id, const std::string& content,
                                          std::optional<int64_t> thread_id, int64_t copy);

}  // namespace pellakin::chat

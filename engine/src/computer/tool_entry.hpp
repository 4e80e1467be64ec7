#pragma once
// The engine side of every `computer_*` tool call: the gates, the argument checks, the stop
// checks around the agent's serial lock, and the executor of the call's kind.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

// One call as the bridge forwards it.
struct ComputerCall {
  std::string agent;
  std::string tool;
  Json args;
  std::optional<int64_t> task;
};

// The id of the approval the call waits for (0: none), for the connection to expire when its
// client leaves.
using PendingApproval = std::shared_ptr<std::atomic<int64_t>>;

rt::Task<Result<Json>> handle_computer_tool(core::CorePtr core, ComputerCall call, PendingApproval pending);

// The task (with its thread) when it is a running task of the agent; none also on a database error.
std::optional<std::pair<int64_t, std::optional<int64_t>>> running_task_of_agent(core::Core& core,
                                                                                std::string_view agent_id,
                                                                                int64_t task_id);
// The agent's running task with the highest id, with its thread.
std::optional<std::pair<int64_t, std::optional<int64_t>>> newest_running_task_of(core::Core& core,
                                                                                  std::string_view agent_id);
// The agent's last screenshot was taken at most 120 seconds ago.
bool screenshot_is_recent(core::Core& core, std::string_view agent_id);

}  // namespace pellakin::computer

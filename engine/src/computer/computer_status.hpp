#pragma once
// Whether computer use can work for an agent right now: the helper check, the permissions and
// the agent's own settings. The `computer_status` command answers it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::computer {

struct ComputerStatus {
  bool installed = false;
  bool accessibility = false;
  bool screen_recording = false;
  bool microphone = false;
  bool enabled = false;
  bool active = false;
  bool stopped = false;
  uint32_t steps_used = 0;
  uint32_t max_steps = 0;
  std::optional<std::string> error;
};

Json computer_status_json(const ComputerStatus& status);

// Fails with "agent not found" or, when the permission query did not finish, "the computer
// action failed".
// `effective`: the record the caller already holds (a handed-over run's granted settings).
rt::Task<Result<ComputerStatus>> gather_computer_status(core::CorePtr core, std::string agent_id,
                                                        std::optional<agent::Agent> effective = std::nullopt);

rt::Task<dispatch::CommandReply> computer_status_command(dispatch::CommandContext ctx, dispatch::AgentRequest r);

}  // namespace pellakin::computer

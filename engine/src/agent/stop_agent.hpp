#pragma once
// The engine's one stop for agents: one agent, or every active one, stopped in every respect.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

// Computer use held off for the stop window, goals stopped, live turns told to stop,
// kept-alive and running programs killed, queued tasks cancelled, pending approvals expired,
// the computer released and one action-log line per stopped agent. Never fails.
void stop_agent(core::Core& core, const std::optional<std::string>& agent_id, std::string_view reason);
// The agent's newest running task, or none (also on a database error).
std::optional<int64_t> newest_running_task(core::Core& core, std::string_view agent_id);
// "agent not found" when there is no such agent.
Status halt_agent_waits(core::Core& core, std::string_view agent_id);

// `computer_stop` for one agent, with the reason "button".
Result<dispatch::BlockingJob> computer_stop_command(const dispatch::CommandContext& ctx, const Json& args);

}  // namespace pellakin::agent

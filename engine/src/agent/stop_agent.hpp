#pragma once
// The engine's one stop for agents: one agent, or every active one, stopped in every respect.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::agent {

// Computer use held off for the stop window, goals stopped, live turns told to stop,
// kept-alive and running programs killed, queued tasks cancelled, pending approvals expired,
// the computer released and one action-log line per stopped agent. Never fails. `spare`: a queued
// task that stays queued.
void stop_agent(core::Core& core, const std::optional<std::string>& agent_id, std::string_view reason,
                std::optional<int64_t> spare = std::nullopt);
// The agent's newest running task, or none (also on a database error).
std::optional<int64_t> newest_running_task(core::Core& core, std::string_view agent_id);
// The live turns of these running tasks told to stop (their senders closed, each once).
void close_live_turn_senders(core::Core& core, const std::vector<int64_t>& task_ids);
// "agent not found" when there is no such agent.
Status halt_agent_waits(core::Core& core, std::string_view agent_id);

// What is working for the agent stopped, its queue left as it is: its goals with a running task,
// its live turns, its runs' programs and kept-alive ones, its approvals outside workflow steps.
// "agent not found" when there is no such agent.
Status stop_agent_work(core::Core& core, std::string_view agent_id);
// Every agent with a live turn that was not told to stop yet, each stopped once in id order; how
// many stops succeeded.
int64_t stop_all_agents(core::Core& core);

// `computer_stop` for one agent, with the reason "button".
Result<dispatch::BlockingJob> computer_stop_command(const dispatch::CommandContext& ctx, dispatch::AgentRequest r);
Result<dispatch::BlockingJob> stop_all_agents_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

}  // namespace pellakin::agent

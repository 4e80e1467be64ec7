#pragma once
// What every computer step asks first: did the user stop computer use for this task, and may a
// run the service handed over use the computer at all. Refusals all read "Refused: {}".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/src/agent_record/computer_cloud.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

inline constexpr std::string_view kStoppedByUser =
    "Computer use was stopped by the user. Do not use the computer again in this task; tell the user";

// The stop message, or none. Moves the agent's record to this task when it served another.
std::optional<std::string> computer_stopped_message(core::Core& core, std::string_view agent_id, int64_t task_id);
// A stop of computer use for all agents or for this one is still in force.
bool computer_stop_window_active(core::Core& core, std::string_view agent_id);
// "Refused: {}" with the reason trimmed and its trailing full stops removed.
std::string refused_message(std::string_view reason);

// The task is a run the service handed to this computer.
bool is_service_run_task(core::Core& core, int64_t task_id);
// (maximum seconds, maximum actions) of a handed-over run.
std::optional<std::pair<uint64_t, uint32_t>> service_run_computer_limits(core::Core& core, int64_t task_id);
// The settings a handed-over run works with.
agent::AgentComputer granted_run_computer_settings(bool enabled, uint32_t max_actions);

// The computer part of stopping agents: each agent's live stop flag raised and its running task
// marked stopped, held mouse buttons let go.
void stop_agents_computer_use(core::Core& core, const std::vector<std::pair<std::string, std::optional<int64_t>>>& agents);

}  // namespace pellakin::computer

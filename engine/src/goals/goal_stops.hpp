#pragma once
// A live goal ended, paused or made to give way from outside its own step: the owner's stop of
// a chat or an agent, an end status with its report, a pause, and the owner's new message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/goals/goal_record.hpp"

namespace pellakin::goals {

// Which chats of an agent a stop covers.
struct ChatScope {
  bool all_chats = true;
  std::optional<int64_t> thread_id;  // the one chat when not all_chats
  static ChatScope all() { return ChatScope{}; }
  static ChatScope one(std::optional<int64_t> thread_id) { return ChatScope{false, thread_id}; }
};

// Running or waiting goals of those chats whose chat has a running task end "stopped"
// (user_stop, "Stopped by you"); a goal in the spare set is skipped once.
void stop_goals(core::Core& core, std::string_view agent_id, ChatScope chats);
// The owner's stop of one live goal: ended "stopped" (user_stop, "Stopped by you"), its running
// tasks stopped, announced; "Goal not found", or "Goal has ended" with nothing changed.
Result<Goal> stop_goal(core::Core& core, int64_t goal_id);
// The chat's live goal, else its newest one, else none; "agent not found" without the agent.
Result<std::optional<Goal>> current_or_latest_goal(core::Core& core, std::string_view agent_id,
                                                   std::optional<int64_t> thread_id);
// Follow-ups cancelled, status set, the report stored, posted and its ledger line written, the
// iteration timers of its tasks aborted. Publishes no goal event. A refused status pauses the
// goal saying why and is returned (nothing to follow an end, a wrap-up, then).
Status end_goal(core::Core& core, const Goal& goal, std::string_view status, std::string_view reason,
                std::string_view detail);
// The ended goal's report stored and posted; a refused store is told in its ledger and chat.
void post_goal_report(core::Core& core, const Goal& goal, std::optional<int64_t> task_id, const std::string& report);
// Ends the goal "budget" for that budget ("turns", "wall", "cost", "tokens"), queues its
// wrap-up turn and publishes it.
void end_goal_on_budget(core::Core& core, const Goal& goal, std::string_view budget, bool no_secrets);
// Follow-ups cancelled, "paused" with the reason, the ledger line and "Goal paused: {message}".
// Publishes no goal event. A refused pause is told (tell_goal_not_paused).
void pause_goal(core::Core& core, const Goal& goal, std::string_view reason, std::string_view message);
// "Goal could not be paused ({error}): {message}" in the goal's ledger and chat.
void tell_goal_not_paused(core::Core& core, const Goal& goal, std::string_view message, std::string_view error);
// The owner's task `task_id` was queued into the chat: a running goal there pauses, or with
// on_message "yield" has its running turn stopped.
void goal_yield_to_user(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                        int64_t task_id);
// The goal's report as stored now, with next steps when given; empty when it cannot be read.
std::string goal_report_text(core::Core& core, int64_t goal_id, const std::optional<std::string>& next_steps);

}  // namespace pellakin::goals

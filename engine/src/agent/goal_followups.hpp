#pragma once
// What cancelling and stopping do to the goals of an agent's chats: the goal engine's queued
// follow-up turns cancelled, one status update of a goal row, and the pause and stop of goals.
// The goal engine itself (its ledger, its event form) is not built yet: these write the rows
// and the chat notes only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::agent {

struct GoalRef {
  int64_t id = 0;
  std::optional<int64_t> thread_id;
  std::string status;
};

// The agent's goal of that chat (both without thread counts as the same) that is running,
// waiting or paused. The caller holds the database lock.
sqlite::Result<std::optional<GoalRef>> find_thread_goal(sqlite::Database& db, std::string_view agent_id,
                                                        std::optional<int64_t> thread_id);
// Cancels the chat's queued goal and continue turns and announces each. Takes the lock itself.
void cancel_goal_followups(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id);
// Status, reason and (when given) detail; waiting cleared, active time added up, ended now for a
// final status. A failed update is dropped.
void set_goal_status(core::Core& core, int64_t goal_id, std::string_view status, std::string_view reason,
                     const std::optional<std::string>& detail);
// The chat's follow-ups cancelled, the goal paused and "Goal paused: {detail}" posted.
void pause_goal(core::Core& core, std::string_view agent_id, const GoalRef& goal, std::string_view reason,
                std::string_view detail);
// Every running or waiting goal of the agent becomes "stopped" ("Stopped by you").
void stop_goals(core::Core& core, std::string_view agent_id);

}  // namespace pellakin::agent

#pragma once
// The channel side of a finished run of a channel task: its final state, the agent's answer or
// failure note posted into the channel, and the channel's next waiting requests started. In one
// transaction; events go out after it. Errors end it quietly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::channels {

// `start_reach`: what the run reached as it started (core::LiveTurn::start_reach), which its
// reply's hand-off keeps to though the user widened the agent meanwhile.
void channel_task_end(core::Core& core, const run::Task& task, std::string_view status,
                      std::optional<int64_t> start_reach = std::nullopt);

// A queued agent task was cancelled before it ran: its waiting channel request is cancelled too,
// and its channel dispatches the next one.
void channel_task_cancelled(core::Core& core, int64_t task_id);
// A deleted agent's channels: each is announced and dispatches its next waiting request, in one
// transaction.
Status move_channels_on(core::Core& core, const std::vector<int64_t>& channel_ids);
// Lets the queued-task cancel and the agent delete (below this module) reach
// `channel_task_cancelled` and `move_channels_on`.
void install_channel_hooks();

// The content of the thread's newest message of that role with an id above `after_id`.
sqlite::Result<std::optional<std::string>> latest_message_after(sqlite::Database& db, int64_t thread_id,
                                                                std::string_view role, int64_t after_id);

// The agent's name, or "A removed agent".
std::string agent_name_or_removed(const std::optional<std::string>& name);

}  // namespace pellakin::channels

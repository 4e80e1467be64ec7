#pragma once
// Which chat a request of an agent belongs to, and the folder that chat works in.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/approvals/records.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::approvals {

// The thread of the given running task of the agent; else of its only running task; undecided
// with several. Never fails: unreadable rows are skipped, a failed query gives none. The caller
// holds the database lock.
ThreadSelector running_task_thread(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> task_id);

// The folder a chat works in: the connector's dev folder it names, else its ready worktree, else
// the agent's workspace. Takes the database lock itself.
std::string thread_workdir(core::Core& core, std::string_view workspace, ThreadSelector thread);

}  // namespace pellakin::approvals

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

// One project folder of the service connector.
struct DevFolder {
  std::string id;  // 8 characters of 0-9 and a-f
  std::string path;
  bool operator==(const DevFolder&) const = default;
};
std::optional<DevFolder> dev_folder_from_json(const Json& value);
// From "connector.devFolders" (the older single "connector.devFolder" when that is missing or
// unreadable), at most 20. Takes the database lock.
std::vector<DevFolder> dev_folders(core::Core& core);

// The folder a chat works in: the connector's dev folder it names, else its ready worktree, else
// the agent's workspace. Takes the database lock itself.
std::string thread_workdir(core::Core& core, std::string_view workspace, ThreadSelector thread);

}  // namespace pellakin::approvals

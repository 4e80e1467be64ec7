#include "engine/src/connector/run_folder_grants.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace pellakin::connector {

namespace {

// Keyed by the engine state's data folder and the task, as every engine state of the process
// shares the table.
struct RunFolderGrantTable {
  std::mutex lock;
  std::map<std::pair<std::string, int64_t>, RunFolderGrant> grants;
};

RunFolderGrantTable& run_folder_grant_table() {
  static auto* table = new RunFolderGrantTable();
  return *table;
}

std::pair<std::string, int64_t> grant_key(const core::Core& core, int64_t task_id) {
  return {core.data_dir.string(), task_id};
}

}  // namespace

void set_run_folder_grant(const core::Core& core, int64_t task_id, RunFolderGrant grant) {
  auto& table = run_folder_grant_table();
  std::lock_guard hold(table.lock);
  table.grants.insert_or_assign(grant_key(core, task_id), std::move(grant));
}

void drop_run_folder_grant(const core::Core& core, int64_t task_id) {
  auto& table = run_folder_grant_table();
  std::lock_guard hold(table.lock);
  table.grants.erase(grant_key(core, task_id));
}

std::optional<RunFolderGrant> run_folder_grant(const core::Core& core, int64_t task_id) {
  auto& table = run_folder_grant_table();
  std::lock_guard hold(table.lock);
  auto found = table.grants.find(grant_key(core, task_id));
  if (found == table.grants.end()) return std::nullopt;
  return found->second;
}

}  // namespace pellakin::connector

#include "engine/src/run/handed_over_runs.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace pellakin::run {
namespace {

struct HandedOverRuns {
  std::mutex lock;
  std::map<std::pair<std::string, int64_t>, std::string> by_task;
};

HandedOverRuns& handed_over_runs() {
  static auto* table = new HandedOverRuns();
  return *table;
}

}  // namespace

void set_connector_run_entry(const core::Core& core, int64_t task_id, std::string run_id) {
  auto& table = handed_over_runs();
  std::lock_guard hold(table.lock);
  table.by_task[{core.data_dir.string(), task_id}] = std::move(run_id);
}

void drop_connector_run_entry(const core::Core& core, int64_t task_id) {
  auto& table = handed_over_runs();
  std::lock_guard hold(table.lock);
  table.by_task.erase({core.data_dir.string(), task_id});
}

std::optional<std::string> connector_run_entry(const core::Core& core, int64_t task_id) {
  auto& table = handed_over_runs();
  std::lock_guard hold(table.lock);
  auto found = table.by_task.find({core.data_dir.string(), task_id});
  if (found == table.by_task.end()) return std::nullopt;
  return found->second;
}

}  // namespace pellakin::run

#include "engine/src/goals/goal_tables.hpp"

namespace pellakin::goals {
namespace {

using TablesOwner = std::weak_ptr<core::Core>;

struct TablesRegistry {
  std::mutex mutex;  // over the map only
  std::map<TablesOwner, std::shared_ptr<GoalTables>, std::owner_less<>> tables;
};

// Never destroyed: detached runtime threads may still reach it while the process exits.
TablesRegistry& tables_registry() {
  static auto* r = new TablesRegistry;
  return *r;
}

}  // namespace

GoalTables& goal_tables(core::Core& core) {
  TablesOwner owner = core.weak_from_this();
  auto& r = tables_registry();
  std::lock_guard lock(r.mutex);
  // Tables of engine states that are gone are dropped here, so tests that open many stay small.
  std::erase_if(r.tables, [](const auto& entry) { return entry.first.expired(); });
  auto& slot = r.tables[owner];
  if (!slot) slot = std::make_shared<GoalTables>();
  return *slot;
}

RunGoalMarks take_run_goal_marks(core::Core& core, int64_t task_id) {
  auto& t = goal_tables(core);
  RunGoalMarks marks;
  t.item_counter.with([&](auto& map) { map.erase(task_id); });
  marks.stop_reason = t.stop_reasons.with([&](auto& map) -> std::optional<std::string> {
    auto it = map.find(task_id);
    if (it == map.end()) return std::nullopt;
    std::string reason = std::move(it->second);
    map.erase(it);
    return reason;
  });
  marks.owner_task = t.owner_tasks.with([&](auto& set) { return set.erase(task_id) > 0; });
  abort_iteration_timer(core, task_id);
  return marks;
}

void abort_iteration_timer(core::Core& core, int64_t task_id) {
  auto timer = goal_tables(core).iteration_timers.with([&](auto& map) -> rt::StopSignalPtr {
    auto it = map.find(task_id);
    if (it == map.end()) return nullptr;
    auto t = std::move(it->second);
    map.erase(it);
    return t;
  });
  if (timer) timer->set();
}

}  // namespace pellakin::goals

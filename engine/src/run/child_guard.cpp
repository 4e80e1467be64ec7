#include "engine/src/run/child_guard.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "base/process/process.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/run/child_record.hpp"

namespace pellakin::run {

std::string child_key(std::string_view agent_id, std::optional<int64_t> thread_id, int64_t task_id, pid_t pid) {
  return fmt::format("{}#{}#{}#{}", agent_id, thread_id.value_or(0), task_id, pid);
}

void ChildProcessGuard::end() {
  auto key = std::exchange(key_, std::nullopt);
  if (!key) return;
  // kill_process_group refuses ids below 2 and the engine's own group.
  if (armed_ && group_ >= 2) (void)process::kill_process_group(group_);
  core_->one_shot_children.with([&](auto& table) {
    auto it = table.find(*key);
    if (it != table.end() && it->second == group_) table.erase(it);
  });
  if (group_ >= 2) core_->process_owner_map.with([&](auto& owners) { owners.erase(group_); });
  forget_child_group(core_->data_dir, group_);
}

ChildProcessGuard register_child_process(core::Core& core, std::string key, pid_t pid) {
  core.one_shot_children.with([&](auto& table) { table[key] = pid; });
  record_child_group(core.data_dir, pid);
  return ChildProcessGuard(core, std::move(key), pid);
}

ChildProcessGuard register_agent_program(core::Core& core, std::string_view agent_id,
                                         std::optional<int64_t> thread_id, int64_t task_id, pid_t pid) {
  // Pids 0 and 1 would claim every kernel thread and the init process as the agent's.
  if (pid >= 2) core.process_owner_map.with([&](auto& owners) { owners[pid] = std::string(agent_id); });
  return register_child_process(core, child_key(agent_id, thread_id, task_id, pid), pid);
}

std::size_t end_children_with_prefix(core::Core& core, std::string_view prefix) {
  auto groups = core.one_shot_children.with([&](auto& table) {
    std::vector<pid_t> taken;
    for (auto it = table.lower_bound(std::string(prefix)); it != table.end() && it->first.starts_with(prefix);) {
      taken.push_back(it->second);
      it = table.erase(it);
    }
    return taken;
  });
  for (pid_t g : groups) {
    (void)process::kill_process_group(g);
    forget_child_group(core.data_dir, g);
  }
  return groups.size();
}

std::size_t end_task_children(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                              int64_t task_id) {
  return end_children_with_prefix(core, fmt::format("{}#{}#{}#", agent_id, thread_id.value_or(0), task_id));
}

std::size_t end_agent_children(core::Core& core, std::string_view agent_id) {
  return end_children_with_prefix(core, fmt::format("{}#", agent_id));
}

bool stop_task_children(core::Core& core, int64_t task_id) {
  auto row = core.with_db([&](sqlite::Database& db) -> std::optional<std::pair<std::string, std::optional<int64_t>>> {
    auto st = db.query("SELECT agent_id, thread_id FROM tasks WHERE id = ?1", task_id);
    if (!st) return std::nullopt;
    auto has = st->step();
    if (!has || !*has) return std::nullopt;
    return std::make_pair(st->text(0), st->opt_int64(1));
  });
  if (!row) return false;
  end_task_children(core, row->first, row->second, task_id);
  return true;
}

void stop_task_run(core::Core& core, int64_t task_id) {
  // The stop signal closes before the programs end: a run that sees its program end then finds
  // the stop, and ends cancelled rather than failed.
  (void)core::end_task_cleanup(core, task_id);
  (void)stop_task_children(core, task_id);
}

}  // namespace pellakin::run

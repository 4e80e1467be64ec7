#include "engine/src/approvals/thread_choice.hpp"

#include <nlohmann/json.hpp>

#include "base/sqlite/row_values.hpp"
#include "engine/src/connector/dev_folders.hpp"

namespace pellakin::approvals {
namespace {

ThreadSelector selector_of(std::optional<int64_t> thread) {
  return thread ? ThreadSelector::of(*thread) : ThreadSelector::no_thread();
}

}  // namespace

ThreadSelector running_task_thread(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> task_id) {
  if (task_id) {
    auto st = db.query("SELECT thread_id FROM tasks WHERE id = ?1 AND agent_id = ?2 AND status = 'running'", *task_id,
                       agent_id);
    if (st) {
      auto row = st->step();
      if (row && *row) return selector_of(st->opt_int64(0));
    }
  }
  auto st = db.query("SELECT thread_id FROM tasks WHERE agent_id = ?1 AND status = 'running'", agent_id);
  if (!st) return ThreadSelector::no_thread();
  std::vector<std::optional<int64_t>> threads;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    auto thread = sqlite::row::opt_integer(*st, 0);
    if (!thread) continue;
    threads.push_back(*thread);
    if (threads.size() > 1) return ThreadSelector::undecided();
  }
  if (threads.empty()) return ThreadSelector::no_thread();
  return selector_of(threads.front());
}

std::string thread_workdir(core::Core& core, std::string_view workspace, ThreadSelector thread) {
  if (thread.kind != ThreadSelector::Kind::thread) return std::string(workspace);
  if (auto dev_id = connector::thread_dev_folder_id(core, thread.id)) {
    for (const auto& f : connector::dev_folders(core))
      if (f.id == *dev_id) return f.path;
  }
  return connector::choose_thread_path(workspace, connector::find_thread(core, true, thread.id));
}

}  // namespace pellakin::approvals

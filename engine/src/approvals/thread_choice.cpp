#include "engine/src/approvals/thread_choice.hpp"

#include <nlohmann/json.hpp>

#include "base/sqlite/row_values.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::approvals {
namespace {

ThreadSelector selector_of(std::optional<int64_t> thread) {
  return thread ? ThreadSelector::of(*thread) : ThreadSelector::no_thread();
}

bool is_lower_hex_id(const std::string& id) {
  if (id.size() != 8) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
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

std::optional<DevFolder> dev_folder_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto path = value.find("path");
  if (id == value.end() || !id->is_string() || path == value.end() || !path->is_string()) return std::nullopt;
  DevFolder f{id->get<std::string>(), path->get<std::string>()};
  if (!is_lower_hex_id(f.id) || f.path.empty()) return std::nullopt;
  return f;
}

std::vector<DevFolder> dev_folders(core::Core& core) {
  auto [list, single] = core.with_db([&](sqlite::Database& db) {
    auto read = [&](std::string_view key) -> std::optional<std::string> {
      auto v = db::read_setting(db, key);
      return v ? *v : std::nullopt;
    };
    return std::pair{read("connector.devFolders"), read("connector.devFolder")};
  });
  std::vector<DevFolder> out;
  if (list) {
    if (auto parsed = json::parse(*list); parsed && parsed->is_array()) {
      for (const auto& e : *parsed) {
        if (out.size() >= 20) break;
        if (auto f = dev_folder_from_json(e)) out.push_back(std::move(*f));
      }
      return out;
    }
  }
  if (single && !single->empty()) out.push_back({"f0000000", *single});
  return out;
}

std::string thread_workdir(core::Core& core, std::string_view workspace, ThreadSelector thread) {
  if (thread.kind != ThreadSelector::Kind::thread) return std::string(workspace);
  auto dev_id = core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto v = db.query_value<std::optional<std::string>>("SELECT dev_folder_id FROM threads WHERE id = ?1", thread.id);
    if (!v || !*v) return std::nullopt;
    return **v;
  });
  if (dev_id) {
    for (const auto& f : dev_folders(core))
      if (f.id == *dev_id) return f.path;
  }
  auto loaded = core.with_db([&](sqlite::Database& db) -> std::optional<chat::Thread> {
    auto t = chat::load_thread(db, thread.id);
    return t ? *t : std::nullopt;
  });
  if (loaded && loaded->workspace_state == "ready" && loaded->worktree_path) return *loaded->worktree_path;
  return std::string(workspace);
}

}  // namespace pellakin::approvals

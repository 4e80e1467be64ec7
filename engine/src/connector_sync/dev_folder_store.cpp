#include "engine/src/connector_sync/dev_folder_store.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/sqlite/column.hpp"
#include "engine/src/agent/session_cleanup.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/text_rules.hpp"
#include "engine/src/workspace/deploy_command_check.hpp"

namespace pellakin::connector {

std::optional<std::string> apply_dev_folders(core::Core& core, const std::vector<DevFolder>& folders) {
  Json list = Json::array();
  for (const auto& f : folders) list.push_back(Json{{"id", f.id}, {"path", f.path}});
  const std::string text = json::write(list);
  return core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    if (!db::put_setting(db, "connector.devFolders", text)) return std::string(kFolderNotSaved);
    (void)db::put_setting(db, "connector.devFolder", "");
    return std::nullopt;
  });
}

Result<bool> remove_dev_folder(core::Core& core, std::string_view id) {
  auto folders = dev_folders(core);
  auto found = std::find_if(folders.begin(), folders.end(), [&](const DevFolder& f) { return f.id == id; });
  if (found == folders.end()) return false;
  const bool was_current = found == folders.begin();
  const DevFolder removed = *found;
  folders.erase(found);
  if (auto error = apply_dev_folders(core, folders)) return fail(*error);
  (void)workspace::write_deploy_command(core.data_dir.string(), removed.path, {});
  if (was_current) move_folder_workspaces(core, removed.path);
  return true;
}

void move_folder_workspaces(core::Core& core, std::string_view path) {
  bool moved = false;
  core.with_db([&](sqlite::Database& db) {
    auto agents = sqlite::query_column<std::string>(
        db,
        "SELECT a.id FROM agents a JOIN connector_agents c ON c.local_id = a.id "
        "WHERE c.kind = 'coding' AND a.workspace = ?1",
        path);
    if (!agents) return;
    for (const auto& agent_id : *agents) {
      auto own = core.data_dir / "workspaces" / agent_id;
      std::error_code ec;
      std::filesystem::create_directories(own, ec);
      if (ec) continue;
      if (db.execute("UPDATE agents SET workspace = ?1 WHERE id = ?2", own.string(), agent_id)) moved = true;
      (void)agent::record_agent_git(db, agent_id);
      (void)agent::reset_agent_session(db, agent_id);
    }
  });
  // The moved agents' repositories are another folder's now: the next sync reports them afresh.
  if (moved) mark_repositories_changed(core);
}

std::string new_dev_folder_id(const std::vector<DevFolder>& folders) {
  std::vector<std::string> ids;
  ids.reserve(folders.size());
  for (const auto& f : folders) ids.push_back(f.id);
  return rt::new_short_id(ids);
}

}  // namespace pellakin::connector

#include "engine/src/runner/set_fields.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/sqlite/column.hpp"
#include "engine/src/approvals/context_choice.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/computer/consent.hpp"
#include "engine/src/connector_sync/dev_folder_store.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/console.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/runner/context_set.hpp"
#include "engine/src/runner/deploy_command_set.hpp"
#include "engine/src/runner/run_cancel.hpp"
#include "engine/src/turn/launch/coding_folder.hpp"
#include "engine/src/vault/github_device.hpp"

namespace pellakin::runner {
namespace {

using connector::DevFolder;
using FieldError = std::optional<std::string>;

constexpr std::string_view kFolderListFull = "Dev already has 20 project folders. Remove one first.";
constexpr std::string_view kChoiceNotSaved = "The choice could not be saved.";

// The order in which the fields of one line are applied.
constexpr std::array<std::string_view, 17> kSetFieldOrder{
    "dev_folder",      "dev_folder_add", "dev_folder_remove",   "github_sign_in", "deploy_command",
    "allowed_domains", "computer_access", "compact_window",     "warm_compact",   "summary_restart",
    "plan_pause",      "outage_retry",    "daily_token_cap",    "cache_lifetime", "cold_restart_tokens",
    "compact_in_run",  "computer_use"};

FieldError field_text(std::string_view text) { return std::string(text); }

Result<std::string> checked_folder(core::Core& core, const std::string& path) {
  return turn::validate_coding_folder(turn::env_home_folder(), path, core.data_dir);
}

FieldError make_current_folder(core::Core& core, const Json& value) {
  std::optional<std::string> wanted;
  if (value.is_string()) {
    auto checked = checked_folder(core, value.get<std::string>());
    if (!checked) return checked.error();
    wanted = *checked;
  }
  auto folders = connector::dev_folders(core);
  std::optional<std::string> current;
  if (!folders.empty()) current = folders.front().path;
  if (current == wanted) return std::nullopt;
  if (!wanted) {
    folders.clear();
  } else if (auto found = std::find_if(folders.begin(), folders.end(),
                                       [&](const DevFolder& f) { return f.path == *wanted; });
             found != folders.end()) {
    std::rotate(folders.begin(), found, found + 1);
  } else {
    if (folders.size() >= connector::kMostDevFolders) return field_text(kFolderListFull);
    folders.insert(folders.begin(), DevFolder{connector::new_dev_folder_id(folders), *wanted});
  }
  if (auto error = connector::apply_dev_folders(core, folders)) return error;
  if (current) connector::move_folder_workspaces(core, *current);
  return std::nullopt;
}

FieldError add_folder(core::Core& core, const Json& value) {
  auto checked = checked_folder(core, value.get<std::string>());
  if (!checked) return checked.error();
  auto folders = connector::dev_folders(core);
  if (std::any_of(folders.begin(), folders.end(), [&](const DevFolder& f) { return f.path == *checked; }))
    return std::nullopt;
  if (folders.size() >= connector::kMostDevFolders) return field_text(kFolderListFull);
  folders.push_back(DevFolder{connector::new_dev_folder_id(folders), *checked});
  return connector::apply_dev_folders(core, folders);
}

FieldError remove_folder(core::Core& core, const Json& value) {
  auto removed = connector::remove_dev_folder(core, value.get<std::string>());
  if (!removed) return removed.error();
  if (!*removed) return field_text("No project folder has that id.");
  return std::nullopt;
}

FieldError save_hosts(core::Core& core, const Json& value) {
  const std::string text = json::write(value);
  bool saved = core.with_db([&](sqlite::Database& db) { return db::put_setting(db, "connector.allowedDomains", text).has_value(); });
  return saved ? std::nullopt : field_text("The hosts could not be saved.");
}

// Freshly read settings, edited, then saved on their own.
template <class Edit>
FieldError edit_context(core::Core& core, Edit edit) {
  auto settings = chat::parse_context_settings(core);
  if (auto error = edit(settings)) return error;
  return approvals::save_context_choice(core, settings);
}

FieldError apply_plain_field(const core::CorePtr& core, const SetField& field) {
  const auto& name = field.name;
  const auto& value = field.value;
  if (name == "dev_folder") return make_current_folder(*core, value);
  if (name == "dev_folder_add") return add_folder(*core, value);
  if (name == "dev_folder_remove") return remove_folder(*core, value);
  if (name == "github_sign_in") return vault::apply_github_sign_in(core, value.get<std::string>());
  if (name == "deploy_command") return set_deploy_command(*core, value);
  if (name == "allowed_domains") return save_hosts(*core, value);
  if (name == "compact_window")
    return edit_context(*core, [&](chat::ContextSettings& s) { return edit_compact_window(s, value); });
  if (name == "warm_compact")
    return edit_context(*core, [&](chat::ContextSettings& s) { return edit_warm_compact(s, value); });
  return edit_context(*core, [&](chat::ContextSettings& s) { return edit_context_setting(s, name, value); });
}

// Running service runs are failed as restarted and cancelled, and every child of the service's
// agents ends, so that the work starts again under the new access.
rt::Task<void> restart_service_work(core::CorePtr core) {
  auto read_running = [core] {
    return core->with_db([&](sqlite::Database& db) {
      auto ids = sqlite::query_column<int64_t>(
          db,
          "SELECT t.id FROM tasks t JOIN connector_agents c ON c.local_id = t.agent_id WHERE t.status = 'running'");
      std::vector<int64_t> running = ids ? *ids : std::vector<int64_t>{};
      for (int64_t id : running)
        (void)db.execute(
            "UPDATE connector_runs SET fail_reason = 'instance_restarted' WHERE local_task_id = ?1 AND fail_reason IS NULL",
            id);
      return running;
    });
  };
  auto running = co_await rt::run_blocking(read_running);
  if (running && !running->empty()) {
    auto cancelling = cancel_connector_run(core, *running);
    co_await std::move(cancelling);
  }
  auto end_children = [core] {
    auto agents = core->with_db([&](sqlite::Database& db) {
      auto ids = sqlite::query_column<std::string>(db, "SELECT local_id FROM connector_agents");
      return ids ? *ids : std::vector<std::string>{};
    });
    for (const auto& agent : agents) run::end_agent_children(*core, agent);
  };
  co_await rt::run_blocking(end_children);
}

rt::Task<FieldError> set_computer_access(core::CorePtr core, std::string word) {
  if (word != "protected" && word != "whole" && word != "full")
    co_return field_text("Computer access is protected, whole or full.");
  auto store = [core, word]() -> std::optional<bool> {
    if (approvals::computer_access_setting(*core) == word) return false;
    bool saved =
        core->with_db([&](sqlite::Database& db) { return db::put_setting(db, "connector.computerAccess", word).has_value(); });
    return saved ? std::optional<bool>(true) : std::nullopt;
  };
  auto stored = co_await rt::run_blocking(store);
  if (!stored || !*stored) co_return field_text(kChoiceNotSaved);
  if (!**stored) co_return std::nullopt;
  auto restarting = restart_service_work(core);
  co_await std::move(restarting);
  co_return std::nullopt;
}

rt::Task<FieldError> set_computer_use(core::CorePtr core, bool on) {
  auto store = [core, on]() -> std::optional<bool> {
    if (computer::computer_consent_given(*core) == on) return false;
    bool saved =
        core->with_db([&](sqlite::Database& db) { return db::put_setting(db, "corvessa_computer_use", on ? "1" : "0").has_value(); });
    return saved ? std::optional<bool>(true) : std::nullopt;
  };
  auto stored = co_await rt::run_blocking(store);
  if (!stored || !*stored) co_return field_text(kChoiceNotSaved);
  if (**stored && !on) {
    auto stopping = stop_computer(core);
    co_await std::move(stopping);
  }
  co_return std::nullopt;
}

rt::Task<FieldError> apply_field(core::CorePtr core, const SetField& field) {
  if (field.error) co_return field.error;
  if (field.name == "computer_access") {
    auto setting = set_computer_access(core, field.value.get<std::string>());
    co_return co_await std::move(setting);
  }
  if (field.name == "computer_use") {
    auto setting = set_computer_use(core, field.value.get<bool>());
    co_return co_await std::move(setting);
  }
  auto plain = [core, &field] { return apply_plain_field(core, field); };
  auto applied = co_await rt::run_blocking(plain);
  if (!applied) co_return applied.error();
  co_return *applied;
}

}  // namespace

rt::Task<bool> apply_set_message(core::CorePtr core, SetMessage set) {
  bool good = true;
  for (std::string_view name : kSetFieldOrder) {
    for (const auto& field : set.fields) {
      if (field.name != name) continue;
      auto applying = apply_field(core, field);
      auto error = co_await std::move(applying);
      good = rt::write_stdout_line(set_result_line(field.name, error)) && good;
    }
  }
  co_return good;
}

}  // namespace pellakin::runner

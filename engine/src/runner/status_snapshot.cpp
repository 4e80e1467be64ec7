#include "engine/src/runner/status_snapshot.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/context_choice.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/computer/consent.hpp"
#include "engine/src/connector/dev_folders.hpp"
#include "engine/src/sandbox/deploy.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/turn/claude/connector_settings.hpp"
#include "engine/src/vault/github_device.hpp"
#include "engine/src/workspace/deploy_outcomes.hpp"

namespace pellakin::runner {
namespace {

void add_deploy_members(Json& entry, const sandbox::DeployConfig* config) {
  if (!config) {
    entry["deploy_command"] = nullptr;
    entry["deploy_env"] = Json::array();
    entry["deploy_protect"] = Json::array();
    return;
  }
  entry["deploy_command"] = Json(config->command);
  std::vector<std::string> names;
  for (const auto& [name, value] : config->env) names.push_back(name);
  std::sort(names.begin(), names.end());
  entry["deploy_env"] = Json(names);
  Json protect = Json::array();
  for (const auto& p : config->protect)
    if (text::is_valid_utf8(p)) protect.push_back(p);
  entry["deploy_protect"] = std::move(protect);
}

}  // namespace

std::vector<Json> deploy_ended_entries(core::Core& core) {
  std::vector<Json> out;
  for (const auto& end : workspace::recent_deploy_ends(core.data_dir.string())) {
    Json entry = Json::object();
    entry["at_ms"] = end.at_ms;
    entry["commit"] = text::copy_n_chars(end.commit, 9);
    entry["folder"] = end.folder;
    entry["outcome"] = end.outcome;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Json> dev_folder_status(core::Core& core, const std::vector<connector::DevFolder>& folders) {
  auto entries = connector::dev_folder_entries(folders, connector::canonical_home_folder());
  auto commands = sandbox::read_deploy_commands_file(core.data_dir.string());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto found = commands.find(sandbox::canonicalize_lenient(folders[i].path));
    add_deploy_members(entries[i], found == commands.end() ? nullptr : &found->second);
  }
  return entries;
}

std::string gather_status_line(core::Core& core, RunnerHost& host, const RunCounts& counts) {
  RunnerStatus status;
  status.agents = counts.agents;
  status.running = counts.running;
  status.limit = counts.limit;
  status.computer_use_missing = computer::computer_missing_permissions(core);
  std::erase(status.computer_use_missing, "consent");
  status.computer_use = computer::computer_consent_given(core);
  std::lock_guard state_lock(host.state_lock());
  status.state = host.state_locked();
  status.paused = host.paused();
  std::lock_guard probe_lock(host.probe_lock());
  status.claude = host.claude_locked();
  auto folders = connector::dev_folders(core);
  if (!folders.empty()) status.dev_folder = connector::path_label_80(folders.front().path);
  status.dev_folders = dev_folder_status(core, folders);
  status.allowed_domains = turn::allowed_domains_setting(core);
  status.computer_access = approvals::computer_access_setting(core);
  status.context = approvals::context_choice_report(chat::parse_context_settings(core));
  status.github_sign_in = vault::github_sign_in_status(core);
  status.deploy_ended = deploy_ended_entries(core);
  return status_line(status);
}

}  // namespace pellakin::runner

#pragma once
// The settings object a claude agent of the service gets with "--settings" when the coding wall
// runs it in connector mode: the files it must never read or edit and, for the service's
// coding agent under the coding wall, claude's own sandbox with a file-system and network allow-list.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/sandbox/request.hpp"
#include "engine/src/sandbox/wall_mode.hpp"

namespace pellakin::turn {

struct ConnectorSettingsInput {
  sandbox::WallMode mode = sandbox::WallMode::base_wall;
  std::string data;       // the data folder, canonical
  std::string workspace;  // canonical
  std::optional<std::string> claude_config;         // CLAUDE_CONFIG_DIR, canonical
  std::optional<std::vector<std::string>> domains;  // the network allow-list (coding wall, coding agent)
  bool block_reads_off = false;                     // the service's coding agent
  std::vector<std::string> app_denials;             // the home folder or more (opens_computer)
  // With `domains`: what the engine's own walls would hide in the home (hidden_in_home), which
  // claude's sandbox (for its Bash) and its deny rules (for its file tools) then hide, as no wall
  // of the engine's stands around the run.
  std::vector<std::string> hidden;
  // With `domains`: what no run writes in the home (held_in_home: the start files, the tools'
  // configuration), which its file tools' deny rules then hold where the run's folder holds the
  // home (the home as the workspace).
  std::vector<std::string> held;
};

// "~/..." stays, an absolute path gets one more "/" in front.
std::string rule_path(std::string_view path);

std::optional<std::string> normalize_host(std::string_view text);
Result<std::vector<std::string>> validate_allowed_domains(const std::vector<Json>& values);
// The setting connector.allowedDomains; any failure gives an empty list.
std::vector<std::string> allowed_domains_setting(core::Core& core);
// The built-in hosts, then the setting's hosts not yet listed.
std::vector<std::string> network_allow_list(const std::vector<std::string>& setting_hosts);
// The hosts a walled run of `mode` may reach where its walls limit them (the service's coding
// agent under the coding wall, which its program's own sandbox holds to them); none: no limit.
// The engine's tools that fetch for such a run keep to the same list.
std::optional<std::vector<std::string>> run_network_hosts(core::Core& core, sandbox::WallMode mode,
                                                          sandbox::AgentClass agent_class);

std::vector<std::string> app_folder_denials(const std::string& folder, const std::vector<std::string>& roots);
// The desktop app's folder rules for the work roots (canonical workspace and extra folders).
std::vector<std::string> app_denials_for(const std::string& home, const std::vector<std::string>& roots);

Json claude_sandbox_settings(const ConnectorSettingsInput& input);
Json connector_claude_settings(const ConnectorSettingsInput& input);
// Members of the hook settings file not yet in `settings` are added; an unreadable file changes
// nothing.
Json merge_hook_settings(Json settings, const std::optional<std::filesystem::path>& hook_file);

}  // namespace pellakin::turn

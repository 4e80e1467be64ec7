#pragma once
// The owner's stored deploy commands ("deploy.json" in the data folder) and the paths they name,
// which the broad sandbox profile keeps agents from changing.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::sandbox {

struct DeployConfig {
  std::vector<std::string> command;                      // program first
  std::vector<std::pair<std::string, std::string>> env;  // ordered by name
  std::vector<std::string> protect;                      // in the file's order
  bool operator==(const DeployConfig&) const = default;
};

// Canonical workspace folder -> its deploy command. Never fails: a missing, unreadable or
// malformed file gives an empty map.
std::map<std::string, DeployConfig> read_deploy_commands_file(const std::string& data_dir);

// The data folder's "deploy-cache", canonical.
std::string deploy_cache_folder(const std::string& data_dir);

// The absolute paths that a deploy command names: each candidate as written, then canonical.
// Paths that lie in `excluded` (the command's own folder) are not collected.
std::vector<std::string> resolve_protect_paths(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env_values, const std::string& excluded);

// The readers of the deploy file: a string that begins with "/"; a member whose value is a
// string; an object's string members, ordered by name.
std::optional<std::string> json_absolute_path(const Json& value);
std::optional<std::pair<std::string, std::string>> json_string_pair(std::string_view name, const Json& value);
std::vector<std::pair<std::string, std::string>> json_string_pairs(const Json& object);

// Where `program` is found on the engine's PATH for children (`engine_path`), as a profile
// names it.
std::optional<std::string> find_on_engine_path(std::string_view program, std::string_view engine_path);

// The folders the stored deploy commands reach, in order of first appearance.
std::vector<std::string> deploy_protected_paths(const std::string& data_dir);

}  // namespace pellakin::sandbox

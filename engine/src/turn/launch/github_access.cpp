#include "engine/src/turn/launch/github_access.hpp"

#include <fmt/format.h>

#include "engine/src/vault/gh_tool.hpp"
#include "engine/src/vault/github_device.hpp"

namespace pellakin::turn {

std::optional<std::string> github_token(core::SecretStore* store, const std::string& search_path) {
  if (store) {
    auto stored = store->get(std::string(vault::kGitHubDeviceSecret));
    if (stored && *stored && !(*stored)->empty()) return **stored;
  }
  return vault::gh_auth_token(search_path);
}

bool github_sign_in_configured() { return vault::github_client_id().has_value(); }

void apply_git_relay_env(process::Command& command, const std::vector<ConfigPair>& rewrites) {
  for (const auto& [name, value] : git_config_env(rewrites)) command.env(name, value);
  command.env_remove("GH_TOKEN");
  command.env_remove("GITHUB_TOKEN");
}

}  // namespace pellakin::turn

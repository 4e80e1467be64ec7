#pragma once
// GitHub inside a run: the agent program never holds the owner's GitHub token. For a repository
// on GitHub its git talks to the engine's local relay instead, through URL rewrites passed in
// git's configuration variables; the relay adds the credential itself.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process/process.hpp"
#include "engine/src/core/secret_store.hpp"
#include "engine/src/pipeline/github_remote.hpp"

namespace pellakin::turn {

using pipeline::github_host;

// The run's GitHub token: the engine's device sign-in (stored as it is), else `gh auth token`.
// Blocks; call it on the blocking pool.
std::optional<std::string> github_token(core::SecretStore* store, const std::string& search_path);

// PELLAKIN_GITHUB_CLIENT_ID is set in an accepted form.
bool github_sign_in_configured();

using ConfigPair = std::pair<std::string, std::string>;
// The three "url.{relay}.insteadOf" rewrites of the repository's https, scp-like and ssh
// addresses, or none at all.
std::optional<std::vector<ConfigPair>> github_url_rewrites(std::string_view relay_url, std::string_view remote);

// GIT_CONFIG_COUNT, then GIT_CONFIG_KEY_{i} and GIT_CONFIG_VALUE_{i} of each pair.
std::vector<ConfigPair> git_config_env(const std::vector<ConfigPair>& pairs);

// What the relay sends upstream, after "Basic ": base64 of "x-access-token:{token}".
std::string relay_credential(std::string_view token);

// The relay's variables on the agent program's command; the owner's GitHub token is taken off
// it (the relay holds it), whatever the run's secrets put there.
void apply_git_relay_env(process::Command& command, const std::vector<ConfigPair>& rewrites);

}  // namespace pellakin::turn

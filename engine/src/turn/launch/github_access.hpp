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
#include "engine/src/coding_git/github_remote.hpp"
#include "engine/src/core/secret_store.hpp"

namespace pellakin::turn {

using coding_git::ConfigPair;
using coding_git::git_config_env;
using coding_git::github_host;
using coding_git::github_repo_url;
using coding_git::github_url_rewrites;
using coding_git::relay_credential;

// The run's GitHub token: the engine's device sign-in (stored as it is), else `gh auth token`.
// Blocks; call it on the blocking pool.
std::optional<std::string> github_token(core::SecretStore* store, const std::string& search_path);

// PELLAKIN_GITHUB_CLIENT_ID is set in an accepted form.
bool github_sign_in_configured();

// The relay's variables on the agent program's command; the owner's GitHub token is taken off
// it (the relay holds it), whatever the run's secrets put there.
void apply_git_relay_env(process::Command& command, const std::vector<ConfigPair>& rewrites);

}  // namespace pellakin::turn

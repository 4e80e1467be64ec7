#pragma once
// A run's GitHub repository as its git sees it: the remote's web address, and the rewrites that
// send the repository's addresses to the engine's local relay.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/coding_git/github_address.hpp"

namespace pellakin::coding_git {

using ConfigPair = std::pair<std::string, std::string>;
// The three "url.{relay}.insteadOf" rewrites of the repository's https, scp-like and ssh
// addresses, or none at all.
std::optional<std::vector<ConfigPair>> github_url_rewrites(std::string_view relay_url, std::string_view remote);

// GIT_CONFIG_COUNT, then GIT_CONFIG_KEY_{i} and GIT_CONFIG_VALUE_{i} of each pair.
std::vector<ConfigPair> git_config_env(const std::vector<ConfigPair>& pairs);

// What the relay sends upstream, after "Basic ": base64 of "x-access-token:{token}".
std::string relay_credential(std::string_view token);

}  // namespace pellakin::coding_git

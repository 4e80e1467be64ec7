#include "engine/src/coding_git/github_remote.hpp"

#include <fmt/format.h>

#include "base/crypto/base64.hpp"

namespace pellakin::coding_git {

std::optional<std::vector<ConfigPair>> github_url_rewrites(std::string_view relay_url, std::string_view remote) {
  auto web = github_repo_url(remote);
  if (!web) return std::nullopt;
  std::string prefix = fmt::format("https://{}/", github_host);
  if (!web->starts_with(prefix)) return std::nullopt;
  std::string path = web->substr(prefix.size());
  std::string key = fmt::format("url.{}.insteadOf", relay_url);
  return std::vector<ConfigPair>{
      {key, fmt::format("https://{}/{}", github_host, path)},
      {key, fmt::format("git@{}:{}", github_host, path)},
      {key, fmt::format("ssh://git@{}/{}", github_host, path)},
  };
}

std::vector<ConfigPair> git_config_env(const std::vector<ConfigPair>& pairs) {
  std::vector<ConfigPair> out;
  out.emplace_back("GIT_CONFIG_COUNT", std::to_string(pairs.size()));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    out.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), pairs[i].first);
    out.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), pairs[i].second);
  }
  return out;
}

std::string relay_credential(std::string_view token) {
  return crypto::base64_encode(fmt::format("x-access-token:{}", token));
}

}  // namespace pellakin::coding_git

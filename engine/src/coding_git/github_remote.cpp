#include "engine/src/coding_git/github_remote.hpp"

#include <fmt/format.h>

#include "base/crypto/base64.hpp"

namespace pellakin::coding_git {

namespace {

// "owner/name" when both are plain path words.
std::optional<std::string> owner_and_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= path.size()) return std::nullopt;
  std::string_view owner = path.substr(0, slash), name = path.substr(slash + 1);
  auto plain = [](std::string_view word) {
    if (word.empty() || word == "." || word == "..") return false;
    for (char c : word) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.';
      if (!ok) return false;
    }
    return true;
  };
  if (!plain(owner) || !plain(name)) return std::nullopt;
  return fmt::format("{}/{}", owner, name);
}

}  // namespace

std::optional<std::string> github_repo_url(std::string_view remote) {
  std::string_view rest;
  for (std::string_view prefix : {"https://github.com/", "http://github.com/", "ssh://git@github.com/",
                                  "git@github.com:", "https://www.github.com/"}) {
    if (remote.starts_with(prefix)) {
      rest = remote.substr(prefix.size());
      break;
    }
  }
  if (rest.empty()) return std::nullopt;
  auto path = owner_and_name(rest);
  if (!path) return std::nullopt;
  return fmt::format("https://{}/{}", github_host, *path);
}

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

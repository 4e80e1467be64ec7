#include "engine/src/coding_git/github_address.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace pellakin::coding_git {

namespace {
bool repo_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}
}  // namespace

bool valid_repo_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    if (!repo_char(c)) return false;
  }
  return true;
}

std::optional<std::string> github_owner_name(std::string_view path) {
  while (path.ends_with(".git")) path.remove_suffix(4);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = path.substr(0, slash), name = path.substr(slash + 1);
  auto plain = [](std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
      if (!repo_char(c)) return false;
    }
    return true;
  };
  if (!plain(owner) || !plain(name)) return std::nullopt;
  return fmt::format("{}/{}", owner, name);
}

std::optional<std::string> github_remote_slug(std::string_view remote) {
  remote = text::trim(remote);
  const std::string https = fmt::format("https://{}/", github_host);
  const std::string http = fmt::format("http://{}/", github_host);
  const std::string scp = fmt::format("git@{}:", github_host);
  const std::string ssh = fmt::format("ssh://git@{}/", github_host);
  const std::string git = fmt::format("git://{}/", github_host);
  std::optional<std::string_view> rest;
  for (const std::string& prefix : {https, http, scp, ssh, git}) {
    if (remote.starts_with(prefix)) {
      rest = remote.substr(prefix.size());
      break;
    }
  }
  if (!rest && remote.starts_with("https://")) {
    // User information: anything up to the first "@" that the host and "/" follow.
    std::string_view after = remote.substr(8);
    auto at = after.find('@');
    const std::string host_slash = fmt::format("{}/", github_host);
    if (at != std::string_view::npos && after.substr(at + 1).starts_with(host_slash)) {
      rest = after.substr(at + 1 + host_slash.size());
    }
  }
  if (!rest) return std::nullopt;
  std::string_view path = *rest;
  while (path.ends_with('/')) path.remove_suffix(1);
  return github_owner_name(path);
}

std::optional<std::string> github_repo_url(std::string_view remote) {
  remote = text::trim(remote);
  std::optional<std::string_view> rest;
  for (const std::string& prefix : {fmt::format("https://{}/", github_host), fmt::format("ssh://git@{}/", github_host),
                                    fmt::format("git@{}:", github_host)}) {
    if (remote.starts_with(prefix)) {
      rest = remote.substr(prefix.size());
      break;
    }
  }
  if (!rest) return std::nullopt;
  std::string_view path = *rest;
  if (path.ends_with(".git")) path.remove_suffix(4);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = path.substr(0, slash), name = path.substr(slash + 1);
  if (!valid_repo_part(owner) || !valid_repo_part(name)) return std::nullopt;
  return fmt::format("https://{}/{}/{}", github_host, owner, name);
}

}  // namespace pellakin::coding_git

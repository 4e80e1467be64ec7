#pragma once
// GitHub remotes read as owner/name and as the repository's web address.
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::coding_git {

inline constexpr std::string_view github_host = "github.com";

// A usable owner or repository name: ASCII letters, digits, "-", "." and "_", not "." or "..".
bool valid_repo_part(std::string_view part);

// What follows the host of a GitHub remote, as "owner/name": every trailing ".git" removed, both
// parts of letters, digits, "-", "_" and "."; nothing otherwise.
std::optional<std::string> github_owner_name(std::string_view path);

// "owner/name" of a GitHub remote in any of its address forms (https, http, scp-like, ssh, git,
// https with user information); nothing for other hosts.
std::optional<std::string> github_remote_slug(std::string_view remote);

// "https://github.com/{owner}/{name}" of an https, ssh or scp-like GitHub remote; nothing for
// other forms and hosts.
std::optional<std::string> github_repo_url(std::string_view remote);

}  // namespace pellakin::coding_git

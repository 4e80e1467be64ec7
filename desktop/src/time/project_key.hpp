#pragma once
// Project keys: the texts by which time data names a project ("github:owner/repo",
// "dokku:app", "dir:name", "pseudo:scratch", "pseudo:ai-chat"), compared byte for byte. The
// github, dokku and dir keys are formed in lower case so that a remote, a scanned folder and a
// recorded address of one repository give one key.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/src/time/project_index.hpp"
#include "desktop/src/time/text_map.hpp"

namespace pellakin::desktop::time {

inline constexpr std::string_view kScratchProjectKey = "pseudo:scratch";
inline constexpr std::string_view kUnattributedProjectKey = "pseudo:ai-chat";
// GitHub's main domain, as remotes and recorded addresses name it.
inline constexpr std::string_view kGitHubHost = "github.com";

// The project of a working folder: worktrees count as their repository, then the scratch
// folder, the longest path alias, the scan roots, else "pseudo:ai-chat"; merges followed.
std::string project_key_for_folder(const ProjectIndex& index, const std::optional<std::string>& folder,
                                   std::string_view home);

// "~" or "~/rest" for a path under home, else the path.
std::string collapse_home(std::string_view path, std::string_view home);

std::string dir_project_key(std::string_view name);
// The display name of a key: the two built-in names, else the last part of what follows ":".
std::string project_name_from_key(std::string_view key);
std::string github_project_key(std::string_view owner, std::string_view repo);
std::string dokku_project_key(std::string_view app);

// The words of a window title between its separators, in order.
std::vector<std::string_view> title_tokens(std::string_view title);

// The address without a user name or password in its authority (the "git" and "dokku" users
// of SSH addresses stay), so that remotes can be stored and shown.
std::string strip_url_credentials(std::string_view url);

struct GitHubRemote {
  std::string owner;
  std::string repo;
  bool operator==(const GitHubRemote&) const = default;
};
struct DokkuRemote {
  std::string app;
  bool operator==(const DokkuRemote&) const = default;
};
using GitRemote = std::variant<GitHubRemote, DokkuRemote>;

struct SshHost {
  std::optional<std::string> host_name;
  std::optional<std::string> user;
};
using SshHostTable = TextMap<SshHost>;

// What a git remote address says about its project, if anything.
std::optional<GitRemote> parse_git_remote(std::string_view url, const SshHostTable& ssh_hosts);
// The key of a parsed remote.
std::string git_remote_project_key(const GitRemote& remote);

}  // namespace pellakin::desktop::time

#include "desktop/src/time/project_key.hpp"

#include "base/text/unicode/unicode.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::time {
namespace {

constexpr std::string_view kWorktreeMarkers[] = {"/.claude/worktrees/", "/.codex/worktrees/"};
constexpr std::string_view kScratchFolder = "~/Library/Application Support/Claude/scratch-workspaces";
// The origin the Cursor editor gives its own agents' repositories: such a remote names no project.
constexpr std::string_view kCursorAgentsHost = "cursor.sh";

bool is_title_separator(char32_t cp) {
  switch (cp) {
    case U' ': case U'\u2014': case U'\u2013': case U'-': case U'/': case U'|': case U':': case U'\u00B7':
    case U'(': case U')': case U'[': case U']':
      return true;
    default:
      return false;
  }
}

bool under_prefix(std::string_view p, std::string_view a) {
  if (p == a) return true;
  if (a.ends_with('/') && p.starts_with(a)) return true;
  return p.size() > a.size() && p.starts_with(a) && p[a.size()] == '/';
}

std::optional<std::string> key_from_path_aliases(const ProjectIndex& index, std::string_view p) {
  const std::pair<std::string, std::string>* best = nullptr;
  std::size_t best_chars = 0;
  for (const auto& alias : index.path_aliases) {
    if (!under_prefix(p, text::to_nfc(alias.first))) continue;
    const std::size_t chars = text::char_count(alias.first);
    if (!best || chars > best_chars) {
      best = &alias;
      best_chars = chars;
    }
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::optional<std::string> key_from_scan_roots(const ProjectIndex& index, std::string_view p, std::string_view home) {
  for (const auto& root : index.scan_roots) {
    const std::string r = text::to_nfc(collapse_home(root, home)) + "/";
    if (!p.starts_with(r)) continue;
    std::string_view rest = p.substr(r.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) continue;
    return dir_project_key(rest.substr(0, rest.find('/')));
  }
  return std::nullopt;
}

std::string_view trim_space_tab(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::optional<DokkuRemote> dokku_app_of(std::string_view user, std::string_view path) {
  if (user != "dokku") return std::nullopt;
  if (path.starts_with('/')) return std::nullopt;
  if (path.ends_with(".git")) path.remove_suffix(4);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path.find('/') != std::string_view::npos || path.starts_with("tmp")) return std::nullopt;
  return DokkuRemote{std::string(path)};
}

std::optional<GitHubRemote> github_remote_of(std::string_view after_host) {
  while (!after_host.empty() && (after_host.front() == ':' || after_host.front() == '/')) after_host.remove_prefix(1);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= after_host.size() && pieces.size() < 2) {
    const auto slash = after_host.find('/', start);
    const auto piece = after_host.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string_view repo = pieces[1];
  if (repo.ends_with(".git")) repo.remove_suffix(4);
  if (repo.empty()) return std::nullopt;
  return GitHubRemote{std::string(pieces[0]), std::string(repo)};
}

}  // namespace

std::string collapse_home(std::string_view path, std::string_view home) {
  if (path == home) return "~";
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    return "~" + std::string(path.substr(home.size()));
  }
  return std::string(path);
}

std::string dir_project_key(std::string_view name) { return "dir:" + text::to_lower(name); }

std::string project_name_from_key(std::string_view key) {
  if (key == kScratchProjectKey) return "Scratch";
  if (key == kUnattributedProjectKey) return "AI chat (unattributed)";
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::string(key);
  std::string_view rest = key.substr(colon + 1), last;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (!part.empty()) last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(last);
}

std::string github_project_key(std::string_view owner, std::string_view repo) {
  return "github:" + text::to_lower(owner) + "/" + text::to_lower(repo);
}

std::string dokku_project_key(std::string_view app) { return "dokku:" + text::to_lower(app); }

std::string git_remote_project_key(const GitRemote& remote) {
  if (const auto* gh = std::get_if<GitHubRemote>(&remote)) return github_project_key(gh->owner, gh->repo);
  return dokku_project_key(std::get<DokkuRemote>(remote).app);
}

std::string project_key_for_folder(const ProjectIndex& index, const std::optional<std::string>& folder,
                                   std::string_view home) {
  if (!folder || folder->empty()) return std::string(kUnattributedProjectKey);
  std::string_view cut = *folder;
  for (auto marker : kWorktreeMarkers) {
    if (auto at = cut.find(marker); at != std::string_view::npos) {
      cut = cut.substr(0, at);
      break;
    }
  }
  const std::string p = text::to_nfc(collapse_home(cut, home));
  std::string key;
  if (p == kScratchFolder || (p.starts_with(kScratchFolder) && p.size() > kScratchFolder.size() &&
                              p[kScratchFolder.size()] == '/')) {
    key = kScratchProjectKey;
  } else if (auto aliased = key_from_path_aliases(index, p)) {
    key = std::move(*aliased);
  } else if (auto scanned = key_from_scan_roots(index, p, home)) {
    key = std::move(*scanned);
  } else {
    key = kUnattributedProjectKey;
  }
  return canonical_project_key(index, key);
}

std::vector<std::string_view> title_tokens(std::string_view title) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < title.size();) {
    const std::size_t at = pos;
    if (is_title_separator(text::next_code_point(title, pos))) {
      if (at > start) out.push_back(title.substr(start, at - start));
      start = pos;
    }
  }
  if (start < title.size()) out.push_back(title.substr(start));
  return out;
}

std::string strip_url_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    // The short form: a password before the at sign goes with its user.
    const auto at = url.find('@');
    if (at == std::string_view::npos) return std::string(url);
    const std::string_view head = url.substr(0, at);
    if (head.find(':') != std::string_view::npos && head.find('/') == std::string_view::npos) {
      return std::string(url.substr(at + 1));
    }
    return std::string(url);
  }
  const std::string_view scheme = url.substr(0, scheme_end + 3);
  const std::string_view rest = url.substr(scheme_end + 3);
  const auto at = rest.find('@');
  const auto slash = rest.find('/');
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) return std::string(url);
  const std::string_view user = rest.substr(0, at);
  if (user.find(':') == std::string_view::npos && (user == "git" || user == "dokku")) return std::string(url);
  return std::string(scheme) + std::string(rest.substr(at + 1));
}

// An SSH address whose host may be an alias of the user's SSH configuration: the alias gives
// the real host name and, when the address names none, the user.
std::optional<GitRemote> remote_through_alias(std::optional<std::string_view> user, std::string_view host,
                                              std::string_view path, const SshHostTable& ssh_hosts) {
  const auto alias = ssh_hosts.find(host);
  if (alias != ssh_hosts.end()) {
    if (alias->second.host_name) host = *alias->second.host_name;
    if (!user && alias->second.user) user = *alias->second.user;
  }
  if (text::to_lower(host) == kGitHubHost) {
    auto remote = github_remote_of(path);
    if (!remote) return std::nullopt;
    return GitRemote(std::move(*remote));
  }
  if (!user) return std::nullopt;
  auto dokku = dokku_app_of(*user, path);
  if (!dokku) return std::nullopt;
  return GitRemote(std::move(*dokku));
}

std::optional<GitRemote> parse_git_remote(std::string_view url, const SshHostTable& ssh_hosts) {
  const std::string text = strip_url_credentials(trim_space_tab(url));
  const std::string_view t = text;
  if (t.find(kCursorAgentsHost) != std::string_view::npos) return std::nullopt;
  if (auto gh = t.find(kGitHubHost); gh != std::string_view::npos) {
    auto remote = github_remote_of(t.substr(gh + kGitHubHost.size()));
    if (!remote) return std::nullopt;
    return GitRemote(std::move(*remote));
  }
  if (t.starts_with("ssh://")) {
    const std::string_view rest = t.substr(6);
    const auto at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view after = rest.substr(at + 1);
    const auto slash = after.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = after.substr(0, std::min(slash, after.find(':')));
    return remote_through_alias(rest.substr(0, at), host, after.substr(slash + 1), ssh_hosts);
  }
  if (t.find("://") != std::string_view::npos) return std::nullopt;
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view head = t.substr(0, colon);
  const std::string_view path = t.substr(colon + 1);
  if (const auto at = head.find('@'); at != std::string_view::npos)
    return remote_through_alias(head.substr(0, at), head.substr(at + 1), path, ssh_hosts);
  return remote_through_alias(std::nullopt, head, path, ssh_hosts);
}

}  // namespace pellakin::desktop::time

#include "desktop/src/tracker/scan/project_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/fs/fd.hpp"
#include "base/fs/lexical_path.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/tracker/scan/scan_roots.hpp"

namespace pellakin::desktop::tracker {
namespace {

constexpr int kScanDeepestLevel = 3;
constexpr std::size_t kGitFileLimit = 4'096;
constexpr std::size_t kConfigLimit = 262'144;
constexpr std::string_view kWorktreeMarker = "/.git/worktrees/";
constexpr std::string_view kNeverEntered[] = {"node_modules", ".next", "build", "dist", ".git", ".build", "Pods", "vendor"};

std::optional<std::string> real_path_of(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// Where the scan may look. Links are resolved before every test, so a link that leaves the
// roots, or leads into Documents without consent, is never followed.
struct ScanScope {
  std::vector<std::string> real_roots;
  std::string real_documents;
  bool documents_consent = false;

  bool allows(const std::string& real) const {
    if (!documents_consent && fs::path_under_root(real, real_documents)) return false;
    return std::ranges::any_of(real_roots, [&](const auto& root) { return fs::path_under_root(real, root); });
  }
  std::optional<std::string> resolve(const std::string& path) const {
    auto real = real_path_of(fs::normalize_path(path));
    if (!real || !allows(*real)) return std::nullopt;
    return real;
  }
};

struct KeptRoot {
  std::string path;  // as stored, normalised
  std::string real;
};

std::vector<KeptRoot> kept_scan_roots(std::string_view home_text, bool consent, const std::vector<std::string>& roots,
                                      ScanScope& scope) {
  const std::string home = fs::normalize_path(home_text);
  const std::string documents = home == "/" ? "/Documents" : home + "/Documents";
  const std::string real_home = real_path_of(home).value_or(home);
  scope.real_documents = real_path_of(documents).value_or(real_home + "/Documents");
  scope.documents_consent = consent;
  const auto admitted = [&](const std::string& path, const std::string& in_home, const std::string& in_documents) {
    if (fs::path_under_root(path, in_documents)) return consent;
    return fs::path_under_root(path, in_home);
  };
  std::vector<KeptRoot> kept;
  for (const auto& stored : roots) {
    const std::string root = fs::normalize_path(stored);
    if (!scan_root_allowed(root, home, consent)) continue;
    auto real = real_path_of(root);
    if (!real || !admitted(*real, real_home, scope.real_documents)) continue;
    kept.push_back({root, *real});
    scope.real_roots.push_back(*real);
  }
  return kept;
}

std::optional<std::string> read_limited(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, text.data() + got, limit - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A file under the roots; the resolved path is opened without following a last link.
std::optional<std::string> read_text_under_roots(const std::string& path, const ScanScope& scope, std::size_t limit) {
  auto real = scope.resolve(path);
  if (!real) return std::nullopt;
  UniqueFd fd(::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return read_limited(fd.get(), limit);
}

std::string_view trim_space(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    const auto end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

struct NamedRemote {
  std::string name;
  std::string url;
};

std::vector<NamedRemote> git_config_remotes(std::string_view config) {
  std::vector<NamedRemote> remotes;
  std::optional<std::string> current;
  for (const auto raw : text_lines(config)) {
    const auto line = trim_space(raw);
    if (line.empty()) continue;
    if (line.starts_with('[')) {
      current.reset();
      constexpr std::string_view opener = "[remote \"";
      if (line.starts_with(opener)) {
        const auto rest = line.substr(opener.size());
        const auto quote = rest.find('"');
        if (quote != std::string_view::npos && quote > 0) current = std::string(rest.substr(0, quote));
      }
    } else if (current && line.starts_with("url")) {
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      remotes.push_back({*current, time::strip_url_credentials(trim_space(line.substr(eq + 1)))});
    }
  }
  return remotes;
}

std::string config_path_of(const std::string& repo, const ScanScope& scope) {
  const std::string dot_git = repo + "/.git";
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return dot_git + "/config";
  const auto text = read_text_under_roots(dot_git, scope, kGitFileLimit);
  if (!text) return dot_git + "/config";
  for (const auto raw : text_lines(*text)) {
    const auto line = trim_space(raw);
    if (!line.starts_with("gitdir:")) continue;
    std::string target(trim_space(line.substr(7)));
    if (!target.starts_with('/')) target = repo + "/" + target;
    const auto marker = target.find(kWorktreeMarker);
    if (marker != std::string::npos) return target.substr(0, marker) + "/.git/config";
    break;
  }
  return dot_git + "/config";
}

std::optional<ScannedRepo> inspect_repository(const std::string& repo, const ScanScope& scope,
                                              const time::SshHostTable& hosts) {
  const auto config = read_text_under_roots(config_path_of(repo, scope), scope, kConfigLimit);
  std::vector<NamedRemote> remotes = config ? git_config_remotes(*config) : std::vector<NamedRemote>{};
  const auto slash = repo.rfind('/');
  const std::string folder = text::lossy_utf8(repo.substr(slash + 1));
  if (folder.empty()) return std::nullopt;

  std::vector<NamedRemote> ordered = remotes;
  std::ranges::stable_partition(ordered, [](const auto& r) { return r.name == "origin"; });
  std::optional<std::string> github, dokku;
  for (const auto& remote : ordered) {
    const auto parsed = time::parse_git_remote(remote.url, hosts);
    if (!parsed) continue;
    if (!github && std::holds_alternative<time::GitHubRemote>(*parsed)) github = time::git_remote_project_key(*parsed);
    if (!dokku && std::holds_alternative<time::DokkuRemote>(*parsed)) dokku = time::git_remote_project_key(*parsed);
  }
  ScannedRepo found{github ? *github : dokku ? *dokku : time::dir_project_key(folder), repo, {}};
  for (const auto& remote : remotes) {
    const auto parsed = time::parse_git_remote(remote.url, hosts);
    if (!parsed || !std::holds_alternative<time::DokkuRemote>(*parsed)) continue;
    // The key's own spelling, so a merge by "dokku:" + name finds the project.
    std::string app = time::git_remote_project_key(*parsed).substr(6);
    if (std::ranges::find(found.dokku_apps, app) == found.dokku_apps.end()) found.dokku_apps.push_back(std::move(app));
  }
  return found;
}

std::optional<std::vector<std::string>> folder_names(const std::string& real) {
  const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::ranges::sort(names);
  return names;
}

struct ProjectWalk {
  const ScanScope& scope;
  const time::SshHostTable& hosts;
  std::vector<ScannedRepo>& found;

  void walk(const std::string& folder, const std::string& real, int level) {
    const auto names = folder_names(real);
    if (!names) return;
    if (std::ranges::binary_search(*names, std::string(".git"))) {
      if (auto repo = inspect_repository(folder, scope, hosts)) {
        found.push_back(std::move(*repo));
        return;
      }
    }
    if (level >= kScanDeepestLevel) return;
    for (const auto& raw : *names) {
      const std::string name = text::lossy_utf8(raw);
      if (name.starts_with('.') || std::ranges::find(kNeverEntered, name) != std::end(kNeverEntered)) continue;
      const std::string child = fs::normalize_path(folder + "/" + name);
      const auto child_real = scope.resolve(real + "/" + raw);
      struct stat st {};
      if (!child_real || ::stat(child_real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      walk(child, *child_real, level + 1);
    }
  }
};

time::SshHostTable read_ssh_hosts(std::string_view home) {
  const std::string path = fs::normalize_path(home) + "/.ssh/config";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  const auto text = read_limited(fd.get(), kConfigLimit);
  return text ? parse_ssh_config(*text) : time::SshHostTable{};
}

}  // namespace

time::SshHostTable parse_ssh_config(std::string_view text) {
  time::SshHostTable table;
  std::vector<std::string> aliases;
  time::SshHost block;
  const auto close_block = [&] {
    for (const auto& alias : aliases)
      if (alias.find('*') == std::string::npos) table.insert_or_assign(alias, block);
  };
  for (const auto raw : text_lines(text)) {
    const auto line = trim_space(raw);
    const auto cut = line.find_first_of(" \t=");
    if (cut == std::string_view::npos) continue;
    const std::string keyword = text::to_lower(line.substr(0, cut));
    auto value = line.substr(cut);
    value.remove_prefix(std::min(value.find_first_not_of(" \t="), value.size()));
    value = trim_space(value);
    if (value.empty()) continue;
    if (keyword == "host") {
      close_block();
      aliases.clear();
      block = {};
      std::size_t at = 0;
      while (at < value.size()) {
        const auto space = std::min(value.find(' ', at), value.size());
        if (space > at) aliases.emplace_back(value.substr(at, space - at));
        at = space + 1;
      }
    } else if (keyword == "hostname") {
      block.host_name = std::string(value);
    } else if (keyword == "user") {
      block.user = std::string(value);
    }
  }
  close_block();
  return table;
}

std::vector<ScannedRepo> scan_project_folders(std::string_view home, bool documents_consent,
                                              const std::vector<std::string>& scan_roots) {
  const auto hosts = read_ssh_hosts(home);
  ScanScope scope;
  const auto roots = kept_scan_roots(home, documents_consent, scan_roots, scope);
  std::vector<ScannedRepo> found;
  ProjectWalk walk{scope, hosts, found};
  for (const auto& root : roots) walk.walk(root.path, root.real, 0);
  return found;
}

void project_scan(const ProjectScanInput& input) {
  TrackerMsg message{TrackerMsg::ScanResults{scan_project_folders(input.home, input.documents_consent, input.scan_roots)}};
  (void)input.sender.send(std::move(message));
  if (input.running) input.running->store(false);
}

}  // namespace pellakin::desktop::tracker

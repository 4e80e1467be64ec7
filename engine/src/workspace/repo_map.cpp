#include "engine/src/workspace/repo_map.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_set>

#include "base/text/fnv1a.hpp"
#include "base/core/random.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/exclude_file.hpp"
#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/text/line_split.hpp"
#include "base/text/split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/workspace/source_rules.hpp"

namespace pellakin::workspace {

namespace {

constexpr std::size_t map_file_cap = 4000;
constexpr std::size_t map_line_cap = 300;
constexpr std::size_t map_size = 24576;
constexpr std::size_t key_search_lines = 8;
constexpr std::string_view key_open = "<!-- repo-map-key: ";
constexpr std::string_view key_close = " -->";
constexpr std::optional<std::size_t> symbol_caps[] = {std::nullopt, 24, 12, 8, 5, 3, 1};

constexpr std::string_view preselect_declarations =
    "^[[:space:]]{0,2}(pub|export|async|def|class|module|function|fn|struct|enum|trait|type|interface|func|object|fun|"
    "protocol|extension|abstract|public|private|protected|internal|open|final|data|sealed|static|union|typedef|"
    "macro_rules!|mod|unsafe|const|default|record|declare|namespace|actor|typealias|annotation|inline|value|"
    "fileprivate|partial|template)([^A-Za-z0-9_]|$)";
constexpr std::string_view preselect_functions = "^[A-Za-z_][A-Za-z0-9_ *&:<>,]*[ *&]+[A-Za-z_~][A-Za-z0-9_:~]*[[:space:]]*\\(";

// Guarded by their own locks; never destroyed (the blocking pool may still run at exit).
struct RepoMapLocks {
  std::mutex in_flight_lock;
  std::set<std::string> in_flight;
  std::mutex exclude_lock;
};
RepoMapLocks& repo_map_locks() {
  static auto* locks = new RepoMapLocks;
  return *locks;
}

// Paths compared by components: repeated and trailing "/" and later "." parts do not matter.
std::string path_key(std::string_view path) {
  std::string out = path.starts_with('/') ? "/" : "";
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty() && !(part == "." && !first)) {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out += part;
      first = false;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

struct InFlight {
  std::string key;
  ~InFlight() {
    auto& locks = repo_map_locks();
    std::lock_guard held(locks.in_flight_lock);
    locks.in_flight.erase(key);
  }
};

// A read (ls-files, rev-parse) runs as the engine's own child; the rest where git_command says.
process::Command repo_map_git_command(const std::string& workspace, const std::vector<std::string>& args = {}) {
  process::Command command = coding_git::git_read_command(workspace, {}, args);
  command.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  return command;
}

std::optional<mode_t> link_mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode;
}

Status ensure_exclude_line(const std::string& workspace, std::string_view common) {
  std::string folder(common);
  if (!folder.starts_with('/')) folder = workspace + "/" + folder;
  std::lock_guard held(repo_map_locks().exclude_lock);
  auto with_line = [](std::string_view current) {
    for (std::string_view line : text::split_lines(current)) {
      line = text::trim(line);
      if (line == ".pellakin" || line == ".pellakin/" || line == "/.pellakin" || line == "/.pellakin/")
        return std::string(current);
    }
    std::string wanted(current);
    if (!wanted.empty() && !wanted.ends_with('\n')) wanted += "\n";
    return wanted + "# Pellakin repo map (local only)\n.pellakin/\n";
  };
  // A file made here gets the user's umask, as git's own would; one that exists keeps its mode.
  if (int err = fs::rewrite_exclude_file(folder, with_line, process::children_mode(0666), process::children_mode(0777)))
    return fail(fs::exclude_file_error(folder, err));
  return {};
}

// The paths of `ls-files -s -z` output ("<mode> <id> <stage>\t<path>" each), a conflicted
// path once a stage.
std::vector<std::string_view> index_paths(std::string_view index) {
  std::vector<std::string_view> paths;
  for (std::string_view entry : text::split(index, '\0'))
    if (auto tab = entry.find('\t'); tab != std::string_view::npos) paths.push_back(entry.substr(tab + 1));
  return paths;
}

// Tracked source files, at most 4000 (the shallowest), sorted and without duplicates.
std::vector<std::string> map_files(const std::vector<std::string_view>& tracked) {
  std::vector<std::string> kept;
  for (std::string_view piece : tracked)
    if (keep_source_file(piece)) kept.emplace_back(piece);
  if (kept.size() > map_file_cap) {
    std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
      const std::size_t da = path_depth(a), db = path_depth(b);
      return da != db ? da < db : a < b;
    });
    kept.resize(map_file_cap);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

Status collect_symbols(const std::string& workspace, std::vector<RepoMapEntry>& entries) {
  process::Command command = repo_map_git_command(workspace);
  command.args({"-c", "color.grep=false", "-c", "grep.column=false", "-c", "grep.fullName=false", "-c",
                "grep.lineNumber=false", "-c", "grep.fallbackToNoIndex=false", "grep", "--cached", "--no-color", "-I",
                "-z", "-E", "-e", std::string(preselect_declarations), "-e", std::string(preselect_functions), "--"});
  for (const auto& row : source_extensions) command.arg(fmt::format("*.{}", row.extension));
  auto ran = process::run(std::move(command));
  if (!ran) return failf("git grep: {}", ran.error());
  if (ran->status.signal != 0 || (ran->status.code != 0 && ran->status.code != 1)) return fail("git grep failed");

  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].path, i);
  const std::string out = text::lossy_utf8(ran->out);
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t lf = out.find('\n', pos);
    std::string_view line = std::string_view(out).substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? out.size() : lf + 1;
    const std::size_t nul = line.find('\0');
    if (nul == std::string_view::npos) continue;
    const std::string_view file = line.substr(0, nul), matched = line.substr(nul + 1);
    if (matched.size() > map_line_cap) continue;
    auto it = index.find(file);
    if (it == index.end()) continue;
    const std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view extension = file.substr(dot + 1);
    if (extension.empty() || extension.size() > 5) continue;
    auto language = language_for_extension(extension);
    if (!language) continue;
    auto symbol = symbol_for_line(*language, matched);
    if (!symbol) continue;
    auto& symbols = entries[it->second].symbols;
    if (std::find(symbols.begin(), symbols.end(), *symbol) == symbols.end()) symbols.push_back(std::move(*symbol));
  }
  return {};
}

std::size_t entry_cost(const RepoMapEntry& e, std::optional<std::size_t> cap) { return repo_map_line(e, cap).size() + 1; }

std::size_t total_cost(const std::vector<RepoMapEntry>& entries, std::optional<std::size_t> cap) {
  std::size_t total = 0;
  for (const auto& e : entries) {
    if (e.included) total += entry_cost(e, cap);
  }
  return total;
}

// Leaves out included entries (deepest first, then by descending path) while over budget.
void leave_out(std::vector<RepoMapEntry>& entries, std::vector<std::size_t> order, std::optional<std::size_t> cap,
               std::size_t budget, std::size_t& total) {
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::size_t da = path_depth(entries[a].path), db = path_depth(entries[b].path);
    return da != db ? da > db : entries[a].path > entries[b].path;
  });
  for (std::size_t i : order) {
    if (total <= budget) return;
    if (!entries[i].included) continue;
    entries[i].included = false;
    total -= entry_cost(entries[i], cap);
  }
}

// The cap the lines are written under (none: unlimited; 0 at the very least).
std::optional<std::size_t> fit_budget(std::vector<RepoMapEntry>& entries, std::size_t budget) {
  std::size_t total = total_cost(entries, std::nullopt);
  if (total > budget) {
    std::vector<std::size_t> tests;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (is_test_file(entries[i].path)) tests.push_back(i);
    }
    leave_out(entries, std::move(tests), std::nullopt, budget, total);
  }
  std::optional<std::size_t> cap = 0;
  for (auto c : symbol_caps) {
    if (total_cost(entries, c) <= budget) {
      cap = c;
      break;
    }
  }
  total = total_cost(entries, cap);
  if (total > budget) {
    std::vector<std::size_t> all(entries.size());
    std::iota(all.begin(), all.end(), 0);
    leave_out(entries, std::move(all), cap, budget, total);
  }
  return cap;
}

std::string map_header(std::string_view head, std::string_view key) {
  return fmt::format(
      "# Repo map\n\nGenerated by Pellakin at commit {} from the tracked files. Rebuilt when HEAD or the tracked file "
      "list changes, so uncommitted edits may be missing. Each line: `path: top-level symbols` (paths relative to "
      "this folder's parent).\n{}{}{}\n\n",
      head.substr(0, 12), key_open, key, key_close);
}

// The workspace's .pellakin folder, opened beneath the workspace with no link followed: a run
// may swap it for a link at any moment, so the map is read and written through this descriptor
// only, never by path.
std::expected<UniqueFd, int> map_folder(const std::string& workspace) {
  UniqueFd top(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::unexpected(errno);
  return fs::open_folder_beneath(top.get(), ".pellakin", false);
}

Status write_map(const std::string& workspace, const std::string& text) {
  // The map lies in the user's project, which others may read: its folder and file get the
  // user's umask, not the engine's own private one (it holds nothing the tracked files do not).
  // mkdir makes no folder through a link in the last place; the folder is then opened beneath.
  bool made = ::mkdir((workspace + "/.pellakin").c_str(), 0777) == 0;
  if (!made && errno != EEXIST) return failf("repo map: .pellakin: {}", fs::errno_text(errno));
  auto folder = map_folder(workspace);
  if (!folder) return failf("repo map: .pellakin: {}", fs::errno_text(folder.error()));
  if (made) (void)::fchmod(folder->get(), process::children_mode(0777));
  const std::string temp = fmt::format(".repo-map-{}.tmp", uuid_v4());
  {
    UniqueFd fd(::openat(folder->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return failf("repo map: {}", fs::errno_text(errno));
    (void)::fchmod(fd.get(), process::children_mode(0666));
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = errno;
        ::unlinkat(folder->get(), temp.c_str(), 0);
        return failf("repo map: {}", fs::errno_text(err));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (::renameat(folder->get(), temp.c_str(), folder->get(), "repo-map.md") != 0) {
    const int err = errno;
    ::unlinkat(folder->get(), temp.c_str(), 0);
    return failf("repo map: {}", fs::errno_text(err));
  }
  return {};
}

}  // namespace

std::string repo_map_fingerprint(std::string_view text) { return fmt::format("{:016x}", text::fnv1a_64(text)); }

std::size_t path_depth(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

std::string repo_map_line(const RepoMapEntry& entry, std::optional<std::size_t> cap) {
  std::string line = entry.path;
  const std::size_t count = entry.symbols.size();
  const std::size_t shown = cap ? std::min(*cap, count) : count;
  for (std::size_t i = 0; i < shown; ++i) {
    line += i == 0 ? ": " : ", ";
    line += entry.symbols[i];
  }
  if (cap && count > *cap) line += fmt::format("{}+{} more", shown > 0 ? ", " : ": ", count - shown);
  return line;
}

Result<std::string> repo_map_git(const std::string& workspace, const std::vector<std::string>& args) {
  process::Command command = repo_map_git_command(workspace, args);
  auto ran = process::run(std::move(command));
  if (!ran) return failf("git: {}", ran.error());
  if (!ran->status.success()) return failf("git {} failed", args.empty() ? std::string() : args.front());
  return text::lossy_utf8(ran->out);
}

std::optional<std::pair<std::string, RepoMapInfo>> read_repo_map(const std::string& workspace) {
  auto folder = map_folder(workspace);
  if (!folder) return std::nullopt;
  UniqueFd fd(::openat(folder->get(), "repo-map.md", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  char chunk[8192];
  // The key sits in the first lines; a huge file a run left is not read whole.
  for (ssize_t n; content.size() < (1u << 20) && (n = ::read(fd.get(), chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string text = text::lossy_utf8(content);
  std::size_t pos = 0;
  for (std::size_t n = 0; n < key_search_lines && pos <= text.size(); ++n) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= key_open.size() + key_close.size() && line.starts_with(key_open) && line.ends_with(key_close)) {
      std::string key(line.substr(key_open.size(), line.size() - key_open.size() - key_close.size()));
      RepoMapInfo info;
      info.head = key.substr(0, key.find(':'));
      info.bytes = static_cast<uint64_t>(st.st_size);
      return std::pair{std::move(key), std::move(info)};
    }
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return std::nullopt;
}

Result<RepoMapInfo> repo_map_build(const std::string& workspace) {
  // One listing of the index serves the key, the tracked-folder check and the map's files.
  auto index = repo_map_git(workspace, {"ls-files", "-s", "-z", "--", "."});
  if (!index) return std::unexpected(index.error());
  const std::string fingerprint = repo_map_fingerprint(*index);
  // The git folder and HEAD in one call: on an unborn branch git still names the folder first,
  // then fails the lookup.
  process::Command where = repo_map_git_command(workspace, {"rev-parse", "--git-common-dir", "-q", "--verify", "HEAD"});
  auto ran = process::run(std::move(where));
  if (!ran) return failf("git: {}", ran.error());
  const std::vector<std::string> lines = coding_git::non_blank_lines(text::lossy_utf8(ran->out));
  if (lines.empty()) return fail("git rev-parse failed");
  const std::string common(text::trim(lines[0]));
  std::string head = ran->status.success() && lines.size() > 1 ? std::string(text::trim(lines[1])) : std::string();
  if (head.empty()) head = "none";
  const std::string key = head + ":" + fingerprint;
  if (auto existing = read_repo_map(workspace); existing && existing->first == key) return existing->second;

  // From here every end of the build takes the workspace out of the in-flight set again.
  std::optional<InFlight> guard;
  {
    auto& locks = repo_map_locks();
    std::lock_guard held(locks.in_flight_lock);
    std::string k = path_key(workspace);
    if (!locks.in_flight.insert(k).second) return fail("a build is already running");
    guard.emplace();
    guard->key = std::move(k);
  }

  if (auto mode = link_mode(workspace + "/.pellakin"); mode && !S_ISDIR(*mode)) return fail(".pellakin is not a folder");
  const std::vector<std::string_view> tracked = index_paths(*index);
  if (std::any_of(tracked.begin(), tracked.end(), [](std::string_view p) {
        return p == ".pellakin" || p.starts_with(".pellakin/");
      }))
    return fail(".pellakin is tracked by git");
  if (auto mode = link_mode(workspace + "/.pellakin/repo-map.md"); mode && !S_ISREG(*mode)) {
    return fail("the repo map is not a plain file");
  }
  if (auto excluded = ensure_exclude_line(workspace, common); !excluded) return std::unexpected(excluded.error());

  std::vector<RepoMapEntry> entries;
  for (auto& path : map_files(tracked)) entries.push_back(RepoMapEntry{std::move(path), {}, true});
  if (auto searched = collect_symbols(workspace, entries); !searched) return std::unexpected(searched.error());

  const std::string header = map_header(head, key);
  const std::size_t budget = map_size > header.size() + 64 ? map_size - (header.size() + 64) : 0;
  const auto cap = fit_budget(entries, budget);
  std::string text = header;
  const std::size_t omitted = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const RepoMapEntry& e) { return !e.included; }));
  if (entries.empty()) text += "(no source files found)\n";
  for (const auto& e : entries) {
    if (e.included) text += repo_map_line(e, cap) + "\n";
  }
  if (omitted > 0) text += fmt::format("({} more files left out to fit the size budget)\n", omitted);
  if (auto written = write_map(workspace, text); !written) return std::unexpected(written.error());
  return RepoMapInfo{std::string(repo_map_path), head, text.size()};
}

}  // namespace pellakin::workspace

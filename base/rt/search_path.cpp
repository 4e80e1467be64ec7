#include "base/rt/search_path.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/text/utf8.hpp"

namespace pellakin::rt {
namespace fsys = std::filesystem;
namespace {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_dir(const std::string& p) {
  std::error_code ec;
  return fsys::is_directory(p, ec);
}

// Paths compare by their components: doubled and trailing slashes make no difference.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && p[0] == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (end > start) out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<uint64_t>> version_of(const std::string& name) {
  std::string s = text::lossy_utf8(name);
  std::size_t i = 0;
  while (i < s.size() && s[i] == 'v') ++i;
  s = s.substr(i);
  std::vector<uint64_t> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('.', start);
    if (end == std::string::npos) end = s.size();
    std::string_view piece(s.data() + start, end - start);
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    out.push_back(v);
    if (end == s.size()) break;
    start = end + 1;
  }
  return out;
}

bool newer(const std::vector<uint64_t>& a, const std::vector<uint64_t>& best) {
  for (std::size_t i = 0; i < a.size() && i < best.size(); ++i) {
    if (a[i] != best[i]) return a[i] > best[i];
  }
  return a.size() >= best.size();  // the longer wins; equal lists: the later entry wins
}

}  // namespace

std::optional<std::string> newest_version_folder(const std::string& folder, const std::string& sub_path,
                                                 std::string_view program) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::vector<uint64_t>> best;
  std::string best_path;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto version = version_of(name);
    if (!version) continue;
    std::string candidate = folder + "/" + name + "/" + sub_path;
    if (!is_dir(candidate)) continue;
    if (!program.empty()) {
      const std::string file = candidate + "/" + std::string(program);
      if (!fsys::is_regular_file(file, ec) || ::access(file.c_str(), X_OK) != 0) continue;
    }
    if (!best || newer(*version, *best)) {
      best = version;
      best_path = candidate;
    }
  }
  if (!best) return std::nullopt;
  return best_path;
}

std::vector<std::string> installer_folders(const std::optional<std::string>& home_var) {
  std::string home = home_var.value_or("");
  auto under = [&](const std::string& sub) { return home.empty() ? sub : home + "/" + sub; };
  return {under(".local/bin"),  "/opt/homebrew/bin", "/usr/local/bin",        under(".cargo/bin"),
          under(".bun/bin"),    under(".volta/bin"), under(".npm-global/bin")};
}

std::vector<NodeVersionFolders> node_version_folders(const std::optional<std::string>& home_var) {
  std::string home = home_var.value_or("");
  auto under = [&](const std::string& sub) { return home.empty() ? sub : home + "/" + sub; };
  return {{under(".nvm/versions/node"), "bin"},
          {under(".local/share/fnm/node-versions"), "installation/bin"},
          {under("Library/Application Support/fnm/node-versions"), "installation/bin"},
          {under(".local/share/mise/installs/node"), "bin"}};
}

std::vector<ShimFolders> shim_folders(const std::optional<std::string>& home_var) {
  std::string home = home_var.value_or("");
  auto under = [&](const std::string& sub) { return home.empty() ? sub : home + "/" + sub; };
  return {{under(".local/share/mise/shims"), under(".local/share/mise/installs")},
          {under(".asdf/shims"), under(".asdf/installs")}};
}

std::optional<std::string> shim_install(const ShimFolders& folders, std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  std::vector<std::string> tools;
  for (fsys::directory_iterator it(folders.installs, ec); !ec && it != fsys::directory_iterator(); it.increment(ec))
    tools.push_back(it->path().filename().string());
  std::sort(tools.begin(), tools.end());
  for (const auto& tool : tools)
    if (auto folder = newest_version_folder(folders.installs + "/" + tool, "bin", program))
      return *folder + "/" + std::string(program);
  return std::nullopt;
}

std::string build_login_path(const std::optional<std::string>& path, const std::optional<std::string>& home_var,
                             const std::optional<std::string>& pnpm_home) {
  std::vector<std::string> list;
  if (path) {
    std::size_t start = 0;
    while (true) {
      std::size_t end = path->find(':', start);
      if (end == std::string::npos) end = path->size();
      list.push_back(path->substr(start, end - start));
      if (end == path->size()) break;
      start = end + 1;
    }
  }
  std::string home = home_var.value_or("");
  auto under = [&](const std::string& sub) { return home.empty() ? sub : home + "/" + sub; };
  std::vector<std::optional<std::string>> candidates;
  for (auto& folder : installer_folders(home_var)) candidates.emplace_back(std::move(folder));
  for (const auto& folder : {pnpm_home, std::optional(under("Library/pnpm")), std::optional(under(".local/share/pnpm"))})
    candidates.push_back(folder);
  for (const auto& versions : node_version_folders(home_var))
    candidates.push_back(newest_version_folder(versions.folder, versions.sub_path));
  for (auto& folders : shim_folders(home_var)) candidates.emplace_back(std::move(folders.shims));
  bool added_colon = false;
  for (const auto& c : candidates) {
    if (!c || c->empty() || (*c)[0] != '/' || !is_dir(*c)) continue;
    auto parts = components(*c);
    bool present = false;
    for (const auto& existing : list) {
      if (components(existing) == parts) {
        present = true;
        break;
      }
    }
    if (present) continue;
    if (c->find(':') != std::string::npos) added_colon = true;
    list.push_back(*c);
  }
  if (added_colon) return path.value_or("");
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(':');
    out += list[i];
  }
  return out;
}

const std::string& discover_login_path() {
  static const std::string path = current_login_path();
  return path;
}

std::string current_login_path() { return build_login_path(env_var("PATH"), env_var("HOME"), env_var("PNPM_HOME")); }

namespace {

std::optional<std::string> find_program_in(std::string_view name, std::string_view folders,
                                           const std::optional<std::string>& home) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const std::optional<fsys::path> real_home =
      home ? std::optional<fsys::path>(fsys::weakly_canonical(*home, ec)) : std::nullopt;
  while (!folders.empty()) {
    auto colon = folders.find(':');
    std::string folder(folders.substr(0, colon));
    bool usable = !folder.empty() && folder.front() == '/';
    if (usable && real_home && !real_home->empty() && *real_home != "/") {
      auto f = fsys::weakly_canonical(folder, ec).lexically_normal().string();
      auto h = real_home->lexically_normal().string();
      usable = !(f == h || f.starts_with(h.ends_with('/') ? h : h + "/"));
    }
    std::string candidate = folder + "/" + std::string(name);
    if (usable && fsys::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_system_program(std::string_view name) {
  return find_program_in(name, kSystemProgramPath, std::nullopt);
}

namespace {
std::atomic<RunFolderFilter> run_folder_filter{nullptr};
}  // namespace

RunFolderFilter leave_out_run_folders(RunFolderFilter filter) { return run_folder_filter.exchange(filter); }

namespace {

bool same_folder(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && components(std::string(a)) == components(std::string(b));
}

// The search path without the version managers' shims folders, and those it held.
std::string split_off_shims(std::string_view search_path, std::vector<ShimFolders>* held) {
  const auto shims = shim_folders(env_var("HOME"));
  std::string out;
  bool first = true;
  for (std::string_view rest = search_path;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const auto shim =
        std::find_if(shims.begin(), shims.end(), [&](const auto& f) { return same_folder(entry, f.shims); });
    if (shim == shims.end()) {
      if (!first) out.push_back(':');
      out += entry;
      first = false;
    } else if (held) {
      held->push_back(*shim);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// What a held shim of that name stands for: its install, which no run writes (the walls hold the
// installs folders).
std::optional<std::string> install_behind_shim(std::string_view name, const std::vector<ShimFolders>& held) {
  std::error_code ec;
  for (const auto& folders : held) {
    const std::string shim = folders.shims + "/" + std::string(name);
    if (fsys::is_regular_file(shim, ec) && ::access(shim.c_str(), X_OK) == 0)
      if (auto install = shim_install(folders, name)) return install;
  }
  return std::nullopt;
}

}  // namespace

// Never a shim: the program it stands for instead.
// `filter_them`: the folders are not the installed filter's answer yet.
ProgramsOutsideRuns::ProgramsOutsideRuns(std::string_view folders, bool filter_them)
    : folders_(split_off_shims(folders, &held_)) {
  if (RunFolderFilter filter = run_folder_filter.load()) {
    if (filter_them) folders_ = filter(folders_);
    filtered_ = true;
  }
}

ProgramsOutsideRuns::ProgramsOutsideRuns(std::string_view search_path) : ProgramsOutsideRuns(search_path, true) {}

std::optional<std::string> ProgramsOutsideRuns::find(std::string_view name) const {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  if (auto found = find_program_in(name, folders_, filtered_ ? std::nullopt : env_var("HOME"))) return found;
  return install_behind_shim(name, held_);
}

std::string without_shim_folders(std::string_view search_path) { return split_off_shims(search_path, nullptr); }

std::string install_bin_first(std::string_view program, std::string_view search_path) {
  const fsys::path bin = fsys::path(program).parent_path();
  for (const auto& folders : shim_folders(env_var("HOME"))) {
    const auto installs = components(folders.installs), in = components(bin.string());
    // installs/<tool>/<version>/bin
    if (in.size() == installs.size() + 3 && in.back() == "bin" && std::equal(installs.begin(), installs.end(), in.begin()))
      return search_path.empty() ? bin.string() : bin.string() + ":" + std::string(search_path);
  }
  return std::string(search_path);
}

std::optional<std::string> find_program_outside_runs(std::string_view name, std::string_view search_path) {
  return ProgramsOutsideRuns(search_path).find(name);
}

std::optional<std::string> find_program_along_left_out(std::string_view name, std::string_view left_out) {
  return ProgramsOutsideRuns(left_out, false).find(name);
}

}  // namespace pellakin::rt

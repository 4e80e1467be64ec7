#include "engine/src/sandbox/program_folders.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::sandbox {

namespace {

// The agent programs the engine starts itself, and where claude's installers keep it in the home
// (the versions its launcher in ~/.local/bin links to; the older local install).
constexpr std::string_view kAgentPrograms[] = {"claude", "codex"};
constexpr std::string_view kAgentInstallFolders[] = {".local/share/claude/versions", ".claude/local"};
// Where volta, whose shim binary starts a program by no link, keeps what its shims start: claude
// installed through it, and the Node.js that runs it, lie there. asdf's and mise's installs are
// held with their shims (rt::shim_folders, in the request).
constexpr std::string_view kShimInstallFolders[] = {".volta/tools/image"};

std::string ask_login_shell() {
  const passwd* pw = ::getpwuid(::getuid());
  std::string shell = pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "";
  if (shell.empty() || shell.front() != '/' || ::access(shell.c_str(), X_OK) != 0) return {};
  process::RunOptions options;
  options.timeout = std::chrono::seconds(5);
  options.max_output = 64 * 1024;
  // A marker around the value: start files may print greetings of their own.
  auto out = process::run(process::Command(shell)
                              .args({"-l", "-c", "printf '\\n@pk-path@%s@pk-path@\\n' \"$PATH\""})
                              .std_in(process::Stdio::null),
                          options);
  if (!out) return {};
  const std::string mark = "@pk-path@";
  auto begin = out->out.find(mark);
  if (begin == std::string::npos) return {};
  begin += mark.size();
  auto end = out->out.find(mark, begin);
  if (end == std::string::npos) return {};
  return out->out.substr(begin, end - begin);
}

void find_bins(const std::string& folder, int depth, std::size_t& budget, std::vector<std::string>& out) {
  if (depth > 4 || budget == 0) return;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> subs;
  while (auto* e = ::readdir(d)) {
    if (budget == 0) break;
    --budget;
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == "node_modules" || name == ".git") continue;
    std::string path = join_path(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (name == "bin") {
      out.push_back(path);
    } else {
      subs.push_back(path);
    }
  }
  ::closedir(d);
  for (const auto& s : subs) find_bins(s, depth + 1, budget, out);
}

}  // namespace

const std::string& login_shell_search_path() {
  static const std::string path = ask_login_shell();
  return path;
}

std::vector<std::string> absolute_path_folders(std::string_view list) {
  std::vector<std::string> out;
  for (std::size_t begin = 0; begin < list.size();) {
    const auto colon = std::min(list.find(':', begin), list.size());
    const std::string_view folder = list.substr(begin, colon - begin);
    if (!folder.empty() && folder.front() == '/') out.emplace_back(folder);
    begin = colon + 1;
  }
  return out;
}

std::vector<std::string> home_bin_folders(const std::string& home) {
  std::vector<std::string> out;
  std::size_t budget = 50000;
  if (home.empty() || home == "/") return out;
  find_bins(home, 1, budget, out);
  return out;
}

std::vector<std::string> writable_program_folders(const std::vector<const std::string*>& search_paths,
                                                  const std::string& home, const std::vector<std::string>& writable,
                                                  const std::vector<std::string>& agent_programs,
                                                  const std::vector<std::string>& temps,
                                                  const std::vector<std::string>& shown_programs) {
  std::vector<std::string> out;
  std::vector<std::string> shown = writable;
  shown.insert(shown.end(), temps.begin(), temps.end());
  // The engine's search path and the login shell's mostly name the same folders: each path is
  // resolved once a call.
  std::unordered_map<std::string, std::string> resolved;
  auto canonical = [&](const std::string& path) -> const std::string& {
    auto [at, added] = resolved.try_emplace(path);
    if (added) at->second = canonicalize_lenient(path);
    return at->second;
  };
  auto within = [](const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_within(path, f); });
  };
  auto same = [](const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return same_path(path, f); });
  };
  // A folder a run may write there: in a root, or in a temporary folder where it holds neither a
  // root nor the home (whose writes land where they lie).
  auto heldable = [&](const std::string& folder) {
    if (folder.empty() || same_path(folder, home) || same(folder, shown) || !within(folder, shown)) return false;
    return within(folder, writable) ||
           (!path_within(home, folder) &&
            std::none_of(writable.begin(), writable.end(), [&](const std::string& r) { return path_within(r, folder); }));
  };
  for (const std::string* path : search_paths) {
    for (const auto& folder : absolute_path_folders(*path)) {
      const std::string& c = canonical(folder);
      if (heldable(c) && !within(c, out)) out.push_back(c);
    }
  }
  const std::size_t path_folders = out.size();
  if (within(home, writable)) {
    for (const auto& bin : home_bin_folders(home)) {
      const std::string& c = canonical(bin);
      if (!within(c, out)) out.push_back(c);
    }
  }
  // The agent programs the engine starts outside every wall, where their installers put them:
  // the folder of the file each search path's name leads to, and claude's own install folders.
  auto hold = [&](const std::string& folder) {
    if (heldable(folder) && !within(folder, out)) out.push_back(folder);
  };
  // A program by the name it is started by (whose folder's link a run could re-point) and by
  // where that leads; none for a relative name.
  auto both_names = [&](const std::string& program) -> std::vector<std::string> {
    if (program.empty() || program.front() != '/') return {};
    auto named_in = parent_folder(program);
    if (!named_in) return {};
    return {join_path(canonical(*named_in), last_component(program)), canonical(program)};
  };
  // What a run is shown in a temporary folder is bound in from the host (a program's folder and
  // the install above it, as the walls show them); a root's stays the run's to write.
  auto hold_in_temp = [&](const std::string& path) {
    if (!within(path, writable)) hold(path);
  };
  // A program's file at `path` (canonical in its folder): a folder given itself, else the file's
  // folder, with the package above it where `with_install` (taken first, so that a folder inside
  // it is not held again), or the file alone where its folder is a temporary folder itself.
  auto hold_file = [&](const std::string& path, bool with_install) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) return hold_in_temp(path);
    if (!S_ISREG(st.st_mode)) return;
    auto folder = parent_folder(path);
    if (!folder) return;
    if (same(*folder, shown)) return hold_in_temp(path);
    if (with_install)
      if (auto install = parent_folder(*folder)) hold_in_temp(*install);
    hold_in_temp(*folder);
  };
  // By the name given and where it leads, each with the install above its folder: a native
  // install keeps what its link's program loads beside the link's folder (`/tmp/x/lib` for
  // `/tmp/x/bin/claude`). Not above a name given in the home, whose writes are a root's or the
  // run's own layer's, and where claude's installs are its own folders below.
  const std::string home_named = home.empty() || home == "/" ? std::string() : canonical(home);
  auto hold_shown = [&](const std::string& program) {
    const auto names = both_names(program);
    for (std::size_t i = names.size(); i-- > 0;) {
      const bool in_home = !home_named.empty() && path_within(names[i], home_named);
      hold_file(names[i], i + 1 == names.size() || !in_home);
    }
  };
  for (auto name : kAgentPrograms) {
    for (const std::string* path : search_paths) {
      for (const auto& folder : absolute_path_folders(*path)) {
        struct stat st {};
        const std::string file = join_path(folder, name);
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          if (auto real = parent_folder(canonical(file))) hold(*real);
          break;
        }
      }
    }
  }
  // Each link of a search path's folder held in a temporary folder leads to a program the user's
  // shell starts: where that lies in a temporary folder too, its package is held as the folder is.
  for (std::size_t i = 0; i < path_folders; ++i) {
    if (within(out[i], writable)) continue;
    DIR* d = ::opendir(out[i].c_str());
    if (!d) continue;
    std::vector<std::string> links;
    for (std::size_t budget = 4096; budget > 0; --budget) {
      const dirent* e = ::readdir(d);
      if (!e) break;
      struct stat st {};
      const std::string entry = join_path(out[i], e->d_name);
      if (e->d_type == DT_LNK || (e->d_type == DT_UNKNOWN && ::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
        links.push_back(entry);
    }
    ::closedir(d);
    for (const auto& link : links) hold_file(canonical(link), true);
  }
  for (const auto& program : agent_programs) {
    // The package its file lies in, in a temporary folder (`node /tmp/x/bin/agent.js` beside
    // /tmp/x/lib), is held whole: the engine starts it outside every wall.
    hold_shown(program);
    for (const std::string& file : both_names(program)) {
      auto folder = parent_folder(file);
      if (folder) hold(same(*folder, shown) ? file : *folder);
    }
  }
  for (const auto& program : shown_programs) hold_shown(program);
  if (!home.empty() && home != "/") {
    std::vector<std::string_view> installs(std::begin(kAgentInstallFolders), std::end(kAgentInstallFolders));
    installs.insert(installs.end(), std::begin(kShimInstallFolders), std::end(kShimInstallFolders));
    for (auto folder : installs) {
      const std::string at = join_path(home, folder);
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) hold(canonical(at));
    }
  }
  return out;
}

}  // namespace pellakin::sandbox

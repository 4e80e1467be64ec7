#include "engine/src/sandbox/exec/run_needs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace pellakin::sandbox_exec {

namespace {

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real ? real : "";
  std::free(real);
  return out;
}

// A program's install: the folder above its own, where a prefix keeps bin/ beside lib/ and
// share/ (its own folder stands for it where that is / or the shared /tmp), for the path given and for the file behind a link
// to it (a package's bin link into its own tree).
void add_program(const std::string& path, std::vector<std::string>& out) {
  if (path.empty() || path.front() != '/') return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    out.push_back(path);
    return;
  }
  auto add_install = [&](const std::string& file) {
    out.push_back(file);
    std::string folder = folder_of(file);
    out.push_back(folder);
    out.push_back(folder_of(folder));
  };
  add_install(path);
  if (std::string real = real_path(path); !real.empty() && real != path) add_install(real);
}

void split_on_colons(std::string_view rest, std::vector<std::string>& out) {
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (part.starts_with("/")) out.emplace_back(part);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
}

bool within(const std::string& path, const std::string& folder) {
  return path == folder || (path.starts_with(folder) && (folder == "/" || path[folder.size()] == '/'));
}

// A tool's own cache, below the home, with the programs that keep it: made, with the folders
// above it, only for a run whose search path has one of them, so that a user without the tool
// gets no empty folder of it, and one with it gets its first cache even in a fresh home.
// The folders of no one tool (~/.cache, ~/.local/state, claude's own) are made for every run
// where their parent exists: many programs write there by the XDG rules, the agent program
// among them, and none would tell us so by its name.
constexpr std::pair<std::string_view, std::string_view> kToolCaches[] = {
    {".npm", "npm npx"},
    {".pnpm-store", "pnpm"},
    {".local/share/pnpm", "pnpm"},
    {".local/share/pnpm/store", "pnpm"},
    {".yarn", "yarn"},
    {".yarn/berry", "yarn"},
    {".bun/install/cache", "bun"},
    {".cargo/registry", "cargo"},
    {".cargo/git", "cargo"},
    {"go/pkg/mod", "go"},
    {".gradle/caches", "gradle"},
    {".m2/repository", "mvn"},
};

// Whether `name` is a tool's cache, and if so whether the tool is on the search path (its
// absolute folders, as the shell would look).
std::optional<bool> tool_of_cache_found(std::string_view name, const std::vector<std::string>& search_path) {
  for (const auto& [folder, programs] : kToolCaches) {
    if (folder != name) continue;
    for (std::string_view rest = programs; !rest.empty();) {
      auto space = rest.find(' ');
      const std::string program(rest.substr(0, space));
      for (const auto& dir : search_path) {
        struct stat st {};
        const std::string file = dir + "/" + program;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return true;
      }
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    return false;
  }
  return std::nullopt;
}

// A folder of the user's own, never a link: what a cache may be made in.
bool users_folder(const std::string& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

}  // namespace

std::vector<std::string> run_paths(const std::string& workdir, const std::string& program,
                                   const std::vector<std::string>& own_temps, std::vector<std::string>* temp_installs) {
  std::vector<std::string> out{workdir};
  std::vector<std::string> installs;
  if (program.find('/') != std::string::npos) add_program(program.front() == '/' ? program : workdir + "/" + program, installs);
  if (const char* shown = std::getenv(kShownProgramsVariable)) {
    std::vector<std::string> programs;
    split_on_colons(shown, programs);
    for (const auto& p : programs) add_program(p, installs);
    ::unsetenv(kShownProgramsVariable);
  }
  out.insert(out.end(), installs.begin(), installs.end());
  for (const char* name : {"HOME", "TMPDIR"}) {
    if (const char* v = std::getenv(name); v && *v == '/') out.emplace_back(v);
  }
  if (const char* search = std::getenv("PATH")) split_on_colons(search, out);
  if (std::string socket = ssh_agent_socket(); !socket.empty()) out.push_back(socket);
  if (temp_installs) {
    // The programs themselves: the folders above them may be a run's own (a script the engine
    // writes for it); the engine keeps its own folders from every run by its rules.
    std::vector<std::string> temps;
    for (const char* temp : {"/tmp", "/var/tmp"}) temps.push_back(real_path(temp));
    for (const auto& temp : own_temps) temps.push_back(real_path(temp));
    for (const auto& path : installs) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string real = real_path(path);
      if (real.empty()) continue;
      if (std::any_of(temps.begin(), temps.end(), [&](const std::string& t) { return !t.empty() && real != t && within(real, t); }))
        temp_installs->push_back(path);
    }
  }
  return out;
}

bool run_tmpdir_writable(const Policy& policy) {
  const char* value = std::getenv("TMPDIR");
  if (!value || *value != '/') return true;
  // The rules name canonical paths; a missing TMPDIR is decided as named.
  const std::string real = real_path(value);
  const std::string tmpdir = real.empty() ? std::string(value) : real;
  // Nor is the home a temporary folder where the rules let the run write it: what the run left
  // there would stay in the agent's layer for its later runs.
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    const std::string real_home = real_path(home);
    if (within(real_home.empty() ? std::string(home) : real_home, tmpdir)) return false;
  }
  return policy.decide(tmpdir + "/\x01").write;
}

std::string ssh_agent_socket() {
  const char* value = std::getenv("SSH_AUTH_SOCK");
  if (!value || *value != '/') return {};
  struct stat st {};
  if (::stat(value, &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return real_path(value);
}

void make_missing_writable_folders(const Policy& policy, std::vector<std::string>& made) {
  const char* home_value = std::getenv("HOME");
  if (!home_value || *home_value != '/') return;
  const std::string home = real_path(home_value);
  if (home.empty() || home == "/") return;
  std::set<std::string> wanted;
  for (const auto& rule : policy.rules) {
    if (!rule.allow || !(rule.ops & kWrite)) continue;
    for (const auto& f : rule.filters) {
      if (f.kind == Filter::Kind::Subpath && within(f.path, home) && f.path != home) wanted.insert(f.path);
    }
  }
  const uid_t uid = ::geteuid();
  std::vector<std::string> search_path;
  if (const char* search = std::getenv("PATH")) split_on_colons(search, search_path);
  for (const auto& path : wanted) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (!policy.decide(path).write) continue;
    const std::string name = path.substr(home.size() + 1);
    auto tool_found = tool_of_cache_found(name, search_path);
    if (tool_found && !*tool_found) continue;
    // The folders above a tool's cache are made as well, down from the home, none inside one
    // that is not a folder of the user's own; any other cache is made only in a folder of the
    // user's that exists, never a tree of folders no tool asked for.
    for (auto slash = name.find('/'); tool_found && slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const std::string above = home + "/" + name.substr(0, slash);
      if (::mkdir(above.c_str(), 0777) == 0) made.push_back(above);
      if (!users_folder(above, uid)) break;
    }
    if (users_folder(folder_of(path), uid) && ::mkdir(path.c_str(), 0777) == 0) made.push_back(path);
  }
}

void make_missing_layered_folders(const Policy& policy, const std::vector<std::string>& folders,
                                  std::vector<std::string>& made) {
  for (const auto& path : folders) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    const std::string above = folder_of(path);
    if (::stat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !policy.decide(above + "/\x01").write) continue;
    if (::mkdir(path.c_str(), 0777) == 0) made.push_back(path);
  }
}

}  // namespace pellakin::sandbox_exec

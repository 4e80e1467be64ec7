#include "engine/src/sandbox/request.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/fs/files.hpp"
#include "base/process/self.hpp"
#include "base/text/utf8.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/sandbox/deploy.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/shared_folder.hpp"
#include "engine/src/sandbox/sandbox_program.hpp"

namespace pellakin::sandbox {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool within_any(const std::string& path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_within(path, f); });
}

bool same_as_any(const std::string& path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return same_path(path, f); });
}

// A browser profile name is one folder name inside "browser-profiles"; anything that could
// climb out of it names no folder.
bool plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::vector<std::string> tool_folders(const SandboxEnv& env, const std::string& home, bool broad) {
  std::vector<std::string> taken;
  std::vector<std::string> covered;
  if (!broad) {
    for (auto name : kReadableToolFolders) covered.push_back(join_path(home, name));
    for (auto name : kToolchainFolders) covered.push_back(join_path(home, name));
  }
  std::vector<std::string> excluded_in_home;
  for (auto name : {"Library", "Documents", "Desktop", "Downloads"}) excluded_in_home.push_back(join_path(home, name));

  for (auto program : {"git", "node", "python3"}) {
    auto found = find_on_engine_path(program, env.login_path);
    if (!found) continue;
    std::string path = canonicalize_lenient(*found);
    auto bin = parent_folder(path);
    if (!bin || last_component(*bin) != "bin") continue;
    auto candidate = parent_folder(*bin);
    if (!candidate) continue;
    if (same_path(*candidate, home) || !path_within(*candidate, home)) continue;
    if (within_any(*candidate, excluded_in_home) || within_any(*candidate, covered)) continue;
    if (within_any(*candidate, taken)) continue;
    taken.push_back(*candidate);
  }
  if (broad) {
    std::size_t begin = 0;
    const std::string& path = env.login_path;
    while (begin <= path.size()) {
      auto colon = path.find(':', begin);
      std::string folder = path.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
      if (!folder.empty() && folder.front() == '/') {
        std::string c = canonicalize_lenient(folder);
        if (!same_path(c, home) && path_within(c, home) && !within_any(c, taken)) taken.push_back(c);
      }
      if (colon == std::string::npos) break;
      begin = colon + 1;
    }
    for (const auto& p : deploy_protected_paths(env.data_dir)) {
      if (!within_any(p, taken)) taken.push_back(p);
    }
  }
  return taken;
}

}  // namespace

std::vector<std::string> SandboxEnv::default_temp_folders() {
#ifdef __APPLE__
  return {"/private/tmp", "/private/var/folders"};
#else
  return {"/tmp", "/var/tmp"};
#endif
}

SandboxEnv SandboxEnv::from_process(std::string data_dir) {
  SandboxEnv env;
  env.data_dir = std::move(data_dir);
  env.home = env_value("HOME");
  env.tmpdir = env_value("TMPDIR");
  env.claude_config_dir = env_value("CLAUDE_CONFIG_DIR");
  env.login_path = rt::discover_login_path();
  env.engine_program = process::current_exe();
  env.sandbox_program = sandbox_program_path();
  env.shared_folder = shared_run_folder();
  return env;
}

std::optional<std::string> absolute_env_path(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

std::optional<std::string> git_common_folder(const std::string& path) {
  std::optional<std::string> folder = path;
  while (folder) {
    std::string dot_git = join_path(*folder, ".git");
    if (is_dir(dot_git)) return canonicalize_lenient(dot_git);
    if (is_file(dot_git)) {
      auto text = fs::read_file(dot_git);
      if (!text) return std::nullopt;
      std::optional<std::string> git_dir;
      std::size_t begin = 0;
      while (begin < text->size()) {
        auto end = text->find('\n', begin);
        std::string_view line =
            std::string_view(*text).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (line.starts_with("gitdir:")) {
          git_dir = std::string(text::trim(line.substr(7)));
          break;
        }
        if (end == std::string::npos) break;
        begin = end + 1;
      }
      if (!git_dir) return std::nullopt;
      std::string gd = git_dir->starts_with("/") ? *git_dir : join_path(*folder, *git_dir);
      std::string answer = gd;
      if (auto common = fs::read_file(join_path(gd, "commondir"))) {
        std::string rel(text::trim(*common));
        answer = rel.starts_with("/") ? rel : join_path(gd, rel);
      }
      return canonicalize_lenient(normalize_lexically(answer));
    }
    folder = parent_folder(*folder);
  }
  return std::nullopt;
}

SandboxRequest build_sandbox_request(const SandboxEnv& env, const SandboxAgent& agent, AgentClass agent_class,
                                     const std::optional<std::string>& extra_folder, bool broad_wish) {
  SandboxRequest req;
  req.agent_class = agent_class;
  req.broad = broad_wish && agent_class != AgentClass::Local;

  std::string workspace = canonicalize_lenient(agent.workspace);
  req.roots.push_back(workspace);
  if (auto git = git_common_folder(workspace)) {
    req.roots.push_back(*git);
    req.git_folders.push_back(*git);
  }

  if (agent.browser_profile && plain_folder_name(*agent.browser_profile)) {
    std::string profile = join_path(join_path(env.data_dir, "browser-profiles"), *agent.browser_profile);
    if (is_dir(profile)) req.roots.push_back(canonicalize_lenient(profile));
  }

  std::vector<std::string> extras = agent.extra_dirs;
  if (extra_folder) extras.push_back(*extra_folder);
  for (const auto& entry : extras) {
    if (entry.empty() || entry.front() != '/') continue;
    std::string folder = canonicalize_lenient(entry);
    if (same_as_any(folder, req.roots)) continue;
    if (auto git = git_common_folder(folder); git && !same_as_any(*git, req.git_folders))
      req.git_folders.push_back(*git);
    req.roots.push_back(folder);
  }

  if (auto home = absolute_env_path(env.home)) {
    req.home = canonicalize_lenient(*home);
  } else {
    req.home = "/var/empty";
  }
  req.data_folder = canonicalize_lenient(env.data_dir);

  req.temp_folders = env.system_temp_folders;
  if (auto tmp = absolute_env_path(env.tmpdir)) {
    std::string t = canonicalize_lenient(*tmp);
    bool inside = false;
    for (std::size_t i = 0; i < env.system_temp_folders.size() && i < 2; ++i) {
      inside = inside || path_within(t, env.system_temp_folders[i]);
    }
    if (!inside) req.temp_folders.push_back(t);
  }
  // Named even below a system temporary folder: the run's own /tmp shows only what is named.
  if (env.shared_folder) req.temp_folders.push_back(*env.shared_folder);

  if (agent_class == AgentClass::ConnectorCoding || req.broad)
    req.tool_folders = tool_folders(env, req.home, req.broad);

  if (auto c = absolute_env_path(env.claude_config_dir)) req.claude_config_folder = canonicalize_lenient(*c);

  if (agent_class != AgentClass::Local && env.engine_program)
    req.engine_program = canonicalize_lenient(*env.engine_program);
  return req;
}

}  // namespace pellakin::sandbox

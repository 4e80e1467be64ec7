#include "engine/src/sandbox/request.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/fs/file_info.hpp"
#include "base/fs/regular_file.hpp"
#include "base/process/self.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/sandbox/credential_stores.hpp"
#include "engine/src/sandbox/deploy.hpp"
#include "engine/src/sandbox/nested_git_search.hpp"
#include "engine/src/sandbox/operation_state_names.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/program_folders.hpp"
#include "engine/src/sandbox/lock_folder.hpp"
#include "engine/src/sandbox/sandbox_program.hpp"

namespace pellakin::sandbox {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_socket(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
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
    // Both the engine's search path and the user's own login shell's, and every "bin" of the
    // home: the home is writable here, and the user's shell starts what lies there.
    for (const auto& c : writable_program_folders({&env.login_path, &env.user_login_path}, home, {home}, env.agent_programs)) {
      if (!within_any(c, taken)) taken.push_back(c);
    }
    for (const auto& p : deploy_protected_paths(env.data_dir)) {
      if (!within_any(p, taken)) taken.push_back(p);
    }
  }
  return taken;
}

void add_missing(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const auto& f : from)
    if (!same_as_any(f, into)) into.push_back(f);
}

// How much of the computer a class's profile hides: the connector classes hide the home from
// reads, an other-kind connector agent's writes the most.
int class_strictness(AgentClass c) {
  switch (c) {
    case AgentClass::ConnectorOther: return 2;
    case AgentClass::ConnectorCoding: return 1;
    case AgentClass::Local: return 0;
  }
  return 0;
}

}  // namespace

SandboxRequest narrowest_request(const std::vector<SandboxRequest>& requests) {
  if (requests.empty()) return SandboxRequest{};
  SandboxRequest out = requests.front();
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const SandboxRequest& other = requests[i];
    // A place both may write: the inner of two nested roots.
    std::vector<std::string> roots;
    for (const auto& mine : out.roots)
      for (const auto& theirs : other.roots) {
        std::string both = path_within(mine, theirs) ? mine : path_within(theirs, mine) ? theirs : std::string();
        if (!both.empty() && !same_as_any(both, roots)) roots.push_back(both);
      }
    out.roots = std::move(roots);
    std::erase_if(out.sockets, [&](const std::string& s) { return !same_as_any(s, other.sockets); });
    add_missing(out.own_temp_folders, other.own_temp_folders);
    add_missing(out.shown_temp_folders, other.shown_temp_folders);
    add_missing(out.git_folders, other.git_folders);
    add_missing(out.own_git_folders, other.own_git_folders);
    add_missing(out.tool_folders, other.tool_folders);
    add_missing(out.program_folders, other.program_folders);
    add_missing(out.engine_folders, other.engine_folders);
    add_missing(out.kept_folders, other.kept_folders);
    // Held only where every one holds it: a step in that checkout is another's own.
    std::erase_if(out.other_checkout_files, [&](const std::string& f) { return !same_as_any(f, other.other_checkout_files); });
    std::erase_if(out.other_checkout_operations,
                  [&](const std::string& f) { return !same_as_any(f, other.other_checkout_operations); });
    add_missing(out.read_only_roots, other.read_only_roots);
    if (out.agent_id != other.agent_id) out.agent_id.clear();
    out.layer_agents.insert(out.layer_agents.end(), other.layer_agents.begin(), other.layer_agents.end());
    out.broad = out.broad && other.broad;
    out.full_access = out.full_access && other.full_access;
    out.engine_reach = out.engine_reach && other.engine_reach;
    if (class_strictness(other.agent_class) > class_strictness(out.agent_class)) out.agent_class = other.agent_class;
    if (!out.engine_program) out.engine_program = other.engine_program;
    if (!out.gnupg_folder) out.gnupg_folder = other.gnupg_folder;
    add_missing(out.container_logins, other.container_logins);
    for (uint16_t port : other.refused_listen_ports)
      if (std::find(out.refused_listen_ports.begin(), out.refused_listen_ports.end(), port) == out.refused_listen_ports.end())
        out.refused_listen_ports.push_back(port);
    if (!out.config_folder) out.config_folder = other.config_folder;
    if (!out.codex_folder) out.codex_folder = other.codex_folder;
    if (out.desktop_folder.empty()) out.desktop_folder = other.desktop_folder;
    if (out.desktop_log_folder.empty()) out.desktop_log_folder = other.desktop_log_folder;
    // Walls that cannot hold every repository of one agent's roots hold them for none.
    if (!out.unheld) out.unheld = other.unheld;
  }
  std::sort(out.layer_agents.begin(), out.layer_agents.end());
  out.layer_agents.erase(std::unique(out.layer_agents.begin(), out.layer_agents.end()), out.layer_agents.end());
  // Kept folders are held inside the roots: a root itself is no longer one, and one outside every
  // root holds nothing.
  std::erase_if(out.kept_folders, [&](const std::string& k) { return same_as_any(k, out.roots) || !within_any(k, out.roots); });
  return out;
}

void hold_folders_for_access(SandboxRequest& req, const SandboxAgent& agent) {
  if (agent.access != "readonly") return;
  for (const auto& root : req.roots)
    if (!path_within(root, req.data_folder) && !same_as_any(root, req.read_only_roots)) req.read_only_roots.push_back(root);
}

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
  env.codex_home_dir = env_value("CODEX_HOME");
  env.gnupg_home = env_value("GNUPGHOME");
  env.data_home = env_value("XDG_DATA_HOME");
  env.state_home = env_value("XDG_STATE_HOME");
  env.config_home = env_value("XDG_CONFIG_HOME");
  env.login_path = rt::discover_login_path();
  env.user_login_path = login_shell_search_path();
  env.engine_program = process::current_exe();
  env.sandbox_program = sandbox_program_path();
  env.lock_folder = user_lock_folder();
  env.runtime_dir = env_value("XDG_RUNTIME_DIR");
  return env;
}

std::optional<std::string> absolute_env_path(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

std::optional<std::string> users_gnupg_folder(const std::optional<std::string>& gnupg_home,
                                              const std::optional<std::string>& home) {
  if (auto named = absolute_env_path(gnupg_home)) return named;
  if (auto h = absolute_env_path(home)) return join_path(*h, ".gnupg");
  return std::nullopt;
}

void place_users_folders(const SandboxEnv& env, SandboxRequest& req) {
  if (auto home = absolute_env_path(env.home)) {
    req.home = canonicalize_lenient(*home);
  } else {
    req.home = "/var/empty";
  }
  if (auto gnupg = users_gnupg_folder(env.gnupg_home, env.home)) {
    std::string folder = canonicalize_lenient(*gnupg);
    if (!same_path(folder, join_path(req.home, ".gnupg"))) req.gnupg_folder = std::move(folder);
  }
  if (auto config = absolute_env_path(env.config_home)) {
    std::string folder = canonicalize_lenient(*config);
    if (!same_path(folder, canonicalize_lenient(join_path(req.home, ".config")))) req.config_folder = std::move(folder);
  }
  if (auto codex = absolute_env_path(env.codex_home_dir)) {
    std::string folder = canonicalize_lenient(*codex);
    if (!same_path(folder, join_path(req.home, ".codex"))) req.codex_folder = std::move(folder);
  }
  req.data_folder = canonicalize_lenient(env.data_dir);
  // The desktop, which starts the engine, finds its folder by the same variable.
  const std::string data_home = absolute_env_path(env.data_home).value_or(join_path(req.home, ".local/share"));
  req.desktop_folder = canonicalize_lenient(join_path(data_home, kDesktopAppName));
  const std::string state_home = absolute_env_path(env.state_home).value_or(join_path(req.home, ".local/state"));
  req.desktop_log_folder = canonicalize_lenient(join_path(state_home, kDesktopAppName));
  if (env.lock_folder) req.lock_folder = canonicalize_lenient(*env.lock_folder);
  req.container_logins = container_logins(req, absolute_env_path(env.runtime_dir), ::getuid());
}

std::vector<std::string> home_places(const SandboxRequest& req, std::string_view name) {
  std::vector<std::string> out{join_path(req.home, name)};
  constexpr std::string_view config = ".config/";
  if (req.config_folder && name.starts_with(config)) out.push_back(join_path(*req.config_folder, name.substr(config.size())));
  return out;
}

std::optional<RecordedGitFolder> git_folders_of(const SandboxAgent& agent, const std::string& folder) {
  for (const auto& r : agent.recorded_git) {
    if (same_path(canonicalize_lenient(r.folder), folder)) return r;
  }
  std::string dot_git = join_path(folder, ".git");
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (is_file(join_path(dot_git, "commondir"))) return std::nullopt;
  return RecordedGitFolder{folder, dot_git, dot_git};
}

std::optional<std::string> checked_out_branch_file(const std::string& git_folder, const std::string& common) {
  auto text = fs::read_regular_file_within(join_path(git_folder, "HEAD"), 4096);
  if (!text || !*text) return std::nullopt;
  constexpr std::string_view prefix = "ref: refs/heads/";
  std::string_view head = **text;
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.remove_suffix(1);
  if (!head.starts_with(prefix)) return std::nullopt;
  const std::string_view name = head.substr(prefix.size());
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.find("..") != std::string_view::npos ||
      name.find("//") != std::string_view::npos || name.find_first_of(std::string_view("\0\\ ~^:?*[", 10)) != std::string_view::npos)
    return std::nullopt;
  return join_path(common.empty() ? git_folder : common, "refs/heads/" + std::string(name));
}

SandboxRequest build_sandbox_request(const SandboxEnv& env, const SandboxAgent& agent, AgentClass agent_class,
                                     const std::optional<std::string>& extra_folder, bool broad_wish) {
  SandboxRequest req;
  req.agent_id = agent.id;
  req.layer_agents = {agent.id};
  req.refused_listen_ports = env.peer_ports;
  req.agent_class = agent_class;
  req.broad = broad_wish && agent_class != AgentClass::Local;

  std::string workspace = canonicalize_lenient(agent.workspace);
  req.roots.push_back(workspace);
  auto add_git_folders = [&](const RecordedGitFolder& git) {
    for (const auto& g : {git.common_dir, git.git_dir}) {
      std::string c = canonicalize_lenient(g);
      if (!same_as_any(c, req.git_folders)) req.git_folders.push_back(c);
    }
  };
  if (auto git = git_folders_of(agent, workspace)) {
    // A worktree's commits go to its repository's objects and refs: that folder is written too.
    std::string common = canonicalize_lenient(git->common_dir);
    if (!path_within(common, workspace)) req.roots.push_back(common);
    add_git_folders(*git);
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
    // A socket the user named is reached, not written: no root.
    if (is_socket(folder)) {
      if (!same_as_any(folder, req.sockets)) req.sockets.push_back(folder);
      continue;
    }
    if (same_as_any(folder, req.roots)) continue;
    if (auto git = git_folders_of(agent, folder)) add_git_folders(*git);
    req.roots.push_back(folder);
  }
  // A ".git" folder made in a root after it was chosen widens nothing (it lies inside), but it
  // is protected as every git folder is; so is every repository below a root, the user's own
  // and one a run made, bare ones too: the user's git there would run what a run wrote.
  for (const auto& r : agent.recorded_git) {
    if (same_path(canonicalize_lenient(r.git_dir), canonicalize_lenient(r.common_dir)))
      req.own_git_folders.push_back(canonicalize_lenient(r.common_dir));
  }
  const std::vector<std::string> roots = req.roots;
  for (const auto& root : roots) {
    std::string dot_git = join_path(root, ".git");
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!same_as_any(dot_git, req.git_folders)) req.git_folders.push_back(dot_git);
      // One made after the folder was chosen (the user's `git init`, or a run's) is held by place
      // as a recorded one is, its "commondir" too.
      if (!is_file(join_path(dot_git, "commondir")) && !same_as_any(dot_git, req.own_git_folders))
        req.own_git_folders.push_back(dot_git);
    }
    NestedGit nested = nested_git_for_walls(root, env.most_searched_folders);
    if (!nested.complete && !req.unheld)
      req.unheld = fmt::format(
          "Nothing was started: {} holds more than {} folders, too many for the sandbox to find every git repository "
          "in it that it must protect.",
          root, env.most_searched_folders);
    for (const auto& folder : nested.folders) {
      if (same_path(folder, dot_git)) continue;
      if (!same_as_any(folder, req.git_folders)) req.git_folders.push_back(folder);
      if (!same_as_any(folder, req.own_git_folders)) req.own_git_folders.push_back(folder);
    }
    for (const auto& gitfile : nested.gitfiles)
      if (!same_as_any(gitfile, req.gitfiles)) req.gitfiles.push_back(gitfile);
  }

  // The other checkouts of the workspace's repository whose own work tree no root holds: the
  // repository's own (where the workspace is a worktree) and each of its worktrees but the
  // workspace's. Their index and HEAD (the shared git folder holds them) are their users', and so
  // is the branch each has checked out: moved, that checkout's HEAD would be the run's commit.
  if (auto git = git_folders_of(agent, workspace)) {
    const std::string common = canonicalize_lenient(git->common_dir);
    const std::string own = canonicalize_lenient(git->git_dir);
    const auto own_branch = checked_out_branch_file(own, common);
    auto hold = [&](const std::string& git_folder) {
      for (auto name : {"index", "HEAD"})
        if (std::string file = join_path(git_folder, name); is_file(file)) req.other_checkout_files.push_back(file);
      const auto branch = checked_out_branch_file(git_folder, common);
      if (branch && branch != own_branch) req.other_checkout_files.push_back(*branch);
      for (const auto& state : kOperationStateNames)
        req.other_checkout_operations.push_back(join_path(git_folder, std::string(state.name)));
      // What that checkout's git takes as its own past, held as its state is: `git checkout -` and
      // `HEAD@{1}` read its HEAD's log, `git reset --hard ORIG_HEAD` the head before its last
      // rebase or merge, `git merge FETCH_HEAD` what its last fetch brought, `main@{1}` its
      // branch's log.
      for (auto name : {"ORIG_HEAD", "FETCH_HEAD", "logs/HEAD"})
        req.other_checkout_operations.push_back(join_path(git_folder, name));
      if (branch && branch != own_branch && branch->starts_with(common + "/"))
        req.other_checkout_operations.push_back(join_path(common, "logs/" + branch->substr(common.size() + 1)));
    };
    if (!same_path(own, common)) {
      const auto main = parent_folder(common);
      const bool main_held = main && common.ends_with("/.git") && within_any(*main, req.roots);
      if (!path_within(common, workspace) && !main_held) hold(common);
    }
    for (const auto& name : fs::folder_names(join_path(common, "worktrees"))) {
      const std::string entry = join_path(common, "worktrees/" + name);
      if (same_path(entry, own) || !is_dir(entry)) continue;
      // Where git finds that work tree: its ".git" named in the entry's "gitdir" (held, so no
      // run wrote it). One that cannot be read is held as one outside.
      auto named = fs::read_regular_file_within(join_path(entry, "gitdir"), 4096);
      std::string dot_git = named && *named ? std::string(**named) : std::string();
      while (!dot_git.empty() && (dot_git.back() == '\n' || dot_git.back() == '\r')) dot_git.pop_back();
      if (!dot_git.empty() && dot_git.front() != '/') dot_git = normalize_lexically(join_path(entry, dot_git));
      const auto tree = dot_git.empty() ? std::nullopt : parent_folder(canonicalize_lenient(dot_git));
      if (!tree || !within_any(*tree, req.roots)) hold(entry);
    }
  }

  for (const auto& other : agent.other_agents_folders) {
    if (other.empty() || other.front() != '/') continue;
    std::string folder = canonicalize_lenient(other);
    if (same_as_any(folder, req.roots) || same_as_any(folder, req.kept_folders)) continue;
    if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_within(folder, r); }))
      req.kept_folders.push_back(folder);
  }

  place_users_folders(env, req);

  req.temp_folders = env.system_temp_folders;
  if (auto tmp = absolute_env_path(env.tmpdir)) {
    std::string t = canonicalize_lenient(*tmp);
    bool inside = false;
    for (std::size_t i = 0; i < env.system_temp_folders.size() && i < 2; ++i) {
      inside = inside || path_within(t, env.system_temp_folders[i]);
    }
    if (!inside) req.temp_folders.push_back(t);
    const auto holds = [&](const std::string& folder) { return path_within(folder, t); };
    // The engine names its data folder to runs and steps as it was given: a link to it inside
    // the TMPDIR must stay where they look for it.
    const std::string data_named = normalize_lexically(env.data_dir);
    const bool data_through_link_inside = holds(data_named) && !same_path(data_named, req.data_folder);
    if (!std::any_of(env.system_temp_folders.begin(), env.system_temp_folders.end(), holds) && !within_any(t, req.roots)) {
      // Beside the home or the data folder's name lie the user's files (a remote, the other
      // agents' folders): shown, never the run's to write, whose own is then its /tmp (Linux's
      // walls give it one); an empty one would hide them.
      if (holds(req.home) || data_through_link_inside) {
#ifndef __APPLE__
        req.shown_temp_folders.push_back(t);
#endif
      } else {
        req.own_temp_folders.push_back(t);
      }
    }
  }

  if (agent_class == AgentClass::ConnectorCoding || req.broad)
    req.tool_folders = tool_folders(env, req.home, req.broad);
  // The broad profile holds these among its tool folders; elsewhere only a root can hold one (the
  // home as the workspace, a workspace that holds the home or a "bin" on the search path).
  if (!req.broad) {
    std::vector<std::string> temps = req.temp_folders;
    add_missing(temps, req.own_temp_folders);
    req.program_folders =
        writable_program_folders({&env.login_path, &env.user_login_path}, req.home, req.roots, env.agent_programs, temps,
                                 env.shown_programs);
    // An installer's folder that a root holds, there or missing yet (npm's ~/.npm-global/bin), and
    // a version manager's versions, shims or installs folder (nvm's ~/.nvm/versions/node, mise's
    // and asdf's shims and installs): the engine takes a program installed there since its start
    // as the user's (core::find_agent_program), so no run puts one there, also where the folder
    // was made after the engine's search path was read.
    std::vector<std::string> installers = rt::installer_folders(req.home);
    for (auto& versions : rt::node_version_folders(req.home)) installers.push_back(std::move(versions.folder));
    for (auto& shims : rt::shim_folders(req.home)) {
      installers.push_back(std::move(shims.shims));
      installers.push_back(std::move(shims.installs));
    }
    for (const auto& folder : installers) {
      if (req.home.empty()) break;
      std::string c = canonicalize_lenient(folder);
      if (within_any(c, req.roots) && !within_any(c, req.program_folders) &&
          std::none_of(req.roots.begin(), req.roots.end(), [&](const std::string& r) { return same_path(c, r); }))
        req.program_folders.push_back(std::move(c));
    }
  }

  // The engine's programs (the engine, pk-sandbox-exec and the helpers beside it), and the
  // install they lie in, are written by no run wherever they live: pk-sandbox-exec starts
  // outside every sandbox for every run.
  {
    std::vector<std::string> programs;
    if (env.engine_program) programs.push_back(canonicalize_lenient(*env.engine_program));
    if (!env.sandbox_program.empty() && env.sandbox_program.front() == '/')
      programs.push_back(canonicalize_lenient(env.sandbox_program));
    auto holds_a_root_or_home = [&](const std::string& folder) {
      return path_within(req.home, folder) ||
             std::any_of(req.roots.begin(), req.roots.end(), [&](const std::string& r) { return path_within(r, folder); }) ||
             std::any_of(env.system_temp_folders.begin(), env.system_temp_folders.end(),
                         [&](const std::string& t) { return path_within(t, folder); });
    };
    for (const auto& program : programs) {
      auto folder = parent_folder(program);
      for (int up = 0; folder && up < 2 && !holds_a_root_or_home(*folder); ++up, folder = parent_folder(*folder))
        if (!same_as_any(*folder, req.engine_folders)) req.engine_folders.push_back(*folder);
    }
  }

  if (auto c = absolute_env_path(env.claude_config_dir)) req.claude_config_folder = canonicalize_lenient(*c);

  if (agent_class != AgentClass::Local && env.engine_program)
    req.engine_program = canonicalize_lenient(*env.engine_program);
  return req;
}

}  // namespace pellakin::sandbox

#include "engine/src/coding_git/git_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/fs/regular_file.hpp"
#include "base/process/lookup.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/coding_git/credential_handover.hpp"
#include "engine/src/coding_git/git_folder_guard.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/lfs_endpoint.hpp"
#include "engine/src/coding_git/lfs_store.hpp"
#include "engine/src/sandbox/start_refusal.hpp"
#include "engine/src/coding_git/transport_words.hpp"
#include "base/text/whole_integer.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/sandbox/deploy_rules.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/ssh_agent.hpp"
#include "engine/src/rt/redact.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::coding_git {

std::vector<std::string> git_fixed_options(bool allow_hooks) {
  std::vector<std::string> options = {"--no-optional-locks", "-c", "core.quotepath=off", "-c", "core.fsmonitor=false"};
  if (!allow_hooks) options.insert(options.end(), {"-c", "core.hooksPath=/dev/null"});
  // Only https, ssh and local paths: no ext:: or other transports that a repository's remotes or
  // url rewrites could name to run a program. The ssh program is ours, never the repository's
  // core.sshCommand, and it never asks for a password or a host key.
  options.insert(options.end(), {"-c", "protocol.allow=never", "-c", "protocol.https.allow=always", "-c",
                                 "protocol.ssh.allow=always", "-c", "protocol.file.allow=user", "-c",
                                 "core.sshCommand=ssh -o BatchMode=yes -o ControlMaster=no", "-c", "ssh.variant=ssh"});
  // No housekeeping of git's own: a commit's background `gc --auto` would be ended with the step
  // that started it, leaving a `gc.pid` that names a pid of the step's namespace (the user's own
  // `git gc` then refuses for hours); the user's git packs the repository in its own time.
  options.insert(options.end(), {"-c", "gc.auto=0", "-c", "maintenance.auto=false"});
  // A folder that merely looks like a bare repository (a run can make one) is not one to git,
  // and no read verifies signatures with a program the repository names.
  options.insert(options.end(), {"-c", "safe.bareRepository=explicit", "-c", "log.showSignature=false"});
  return options;
}

std::vector<std::string> without_index_refresh(std::vector<std::string> leading) {
  leading.insert(leading.end(), {"-c", "diff.autoRefreshIndex=false"});
  return leading;
}

// The shims folders stay: a lookup along it takes the install a shim stands for, where that is
// the program's only home (`mise use -g gh`).
std::string engine_lookup_path() { return outside_agent_folders(rt::discover_login_path()); }

// Without the shims folders too: the engine's git and gh work in folders a run writes, whose
// version files would pick what a shim (a filter's git-lfs, gh's git) starts.
std::string engine_search_path() { return rt::without_shim_folders(engine_lookup_path()); }

// The lookup leaves out the same folders itself: given the engine's search path, it would check
// each folder twice.
std::optional<std::string> engine_program(std::string_view name) {
  return rt::find_program_outside_runs(name, rt::discover_login_path());
}

namespace {

// Whether a sandboxed run may write `folder`, or why nobody can tell (the agents' records could
// not be read).
Result<bool> runs_may_write(const std::string& folder) {
  auto walls = git_walls_command(folder, "", core::git_places::read);
  if (!walls) return std::unexpected(walls.error());
  return walls->has_value();
}

// The configuration a parent hands its git in the environment (a `-c` of the git that started
// the engine, a GIT_CONFIG_COUNT list): none of it is the engine's, and it would stand above the
// repository's configuration and every pin of ours but the command line's.
void drop_parent_git_config(process::Command& command) {
  std::vector<std::string> names;
  for (const auto& [name, value] : command.environment()) {
    std::string_view n = name;
    if (n == "GIT_CONFIG_PARAMETERS" || n == "GIT_CONFIG_COUNT" || n.starts_with("GIT_CONFIG_KEY_") ||
        n.starts_with("GIT_CONFIG_VALUE_"))
      names.push_back(name);
  }
  for (const auto& name : names) command.env_remove(name);
}

// What every git of ours (and a program running git for us) gets beside its options: no
// terminal prompt, no git location, configuration or ssh command of our environment, and the repository's
// editor, pager and password programs replaced; the recorded checkout named outright. The
// system-wide configuration is read as the user's git reads it: no run can write it.
// `confined`: the command runs inside a run's walls; `confinable`: whether a run may write the
// folder, when the caller knows (else it is asked where needed).
void harden_git_environment(process::Command& command, const std::string& folder, bool confined,
                            std::optional<bool> confinable = std::nullopt) {
  drop_parent_git_config(command);
  command.env("GIT_TERMINAL_PROMPT", "0")
      .env_remove("GIT_DIR")
      .env_remove("GIT_WORK_TREE")
      .env_remove("GIT_INDEX_FILE")
      .env_remove("GIT_COMMON_DIR")
      // These would replace the ssh command fixed in the options.
      .env_remove("GIT_SSH")
      .env_remove("GIT_SSH_COMMAND")
      .env_remove("GIT_SSH_VARIANT")
      .env_remove("GIT_EXTERNAL_DIFF")
      // These take the place of the repository's core.editor, sequence.editor and core.pager:
      // no git of ours edits or pages, and ":" and "cat" are git's words for none.
      .env("GIT_EDITOR", ":")
      .env("GIT_SEQUENCE_EDITOR", ":")
      .env("GIT_PAGER", "cat")
      // A run may write refs/replace: with them a changed file would read as it was in every
      // status, diff and checkpoint of ours, and go unseen into the user's next Commit. So for a
      // graft file, which gives a commit the parents a run chose: a commit's view would show
      // its change against a parent of the run's. (A file that cannot be: one git could open,
      // /dev/null, has it print its advice on graft files in every answer.)
      .env("GIT_NO_REPLACE_OBJECTS", "1")
      .env("GIT_GRAFT_FILE", "/dev/null/grafts");
  // Set (even empty) it takes the place of the repository's core.askPass.
  if (!command.env_value("GIT_ASKPASS")) command.env("GIT_ASKPASS", "");
  // The recorded checkout is named outright: a gitfile, `commondir` or `core.worktree` written
  // into the tree later is never followed.
  auto checkout = recorded_checkout(folder);
  if (!checkout) {
    command.refuse(checkout.error());
  } else if (*checkout) {
    command.env("GIT_DIR", (*checkout)->git_dir)
        .env("GIT_WORK_TREE", (*checkout)->work_tree)
        .env("GIT_COMMON_DIR", (*checkout)->common_dir);
  } else if (!confined) {
    // No record and no walls: a `commondir` naming another repository is refused (inside the
    // walls it reaches no more than the run could).
    if (auto why = foreign_common_folder(folder)) {
      command.refuse(*why);
    } else if (auto now = agent::resolve_git_record(folder);
               now && (confinable ? *confinable : git_runs_confined(folder)) && !git_runs_confined(now->common_dir)) {
      // A folder a run may write, with no checkout when it was chosen, whose git folder lies
      // where no run may write: the run could have named it, and this git runs outside the walls.
      command.refuse(fmt::format("The git folder of {} ({}) was not there when the folder was chosen and lies outside "
                                 "the folders its agents' runs may write, so git did not use it outside their walls: "
                                 "choose the folder again in the agent's settings to use it",
                                 now->work_tree, now->common_dir));
    }
  }
}

// The git the engine starts and the search path it gets: one walk of the search path for both
// (each of its folders is looked at again at every ask, and every git start asks).
struct EngineGit {
  std::string program;
  std::string search_path;
};

// The caller's git program, given the engine's search path.
EngineGit engine_git(std::string program) { return {std::move(program), engine_search_path()}; }

// The engine's own git: along its search path with every folder a run may write left out (a
// folder outside them may hold a test's stand-in); never a bare name, which the search path would
// find there.
EngineGit engine_git() {
  std::string lookup = engine_lookup_path();
  std::string program = rt::find_program_along_left_out("git", lookup).value_or("/usr/bin/git");
  return {std::move(program), rt::without_shim_folders(lookup)};
}

}  // namespace

namespace {

// A git that talks to no remote reaches none: a repository a run may write could declare a
// partial clone whose promisor remote names its own upload program, and git would fetch a
// missing object through it, outside every wall (the `-c` pins on the command line do not stop
// that fetch). No protocol has this name, nor can a remote helper be named so; a read that needs
// a missing object then fails as a read.
void refuse_git_transport(process::Command& command) {
  command.env("GIT_ALLOW_PROTOCOL", "no_transport").env("GIT_NO_LAZY_FETCH", "1");
}

// The user's ssh and signing agents out of `command` where `place` gives it none.
void withhold_agents(process::Command& command, const core::GitPlace& place) {
  if (place.agents != core::GitPlace::Agents::none) return;
  command.env_remove(std::string(sandbox::kSshAgentVariable)).env_remove("GPG_AGENT_INFO");
}

// A hook's: the user's own program, so none of the engine's git reaches it (its locations, its
// `-c` pins, the transport its reads refuse: the `pre-commit` framework's first clone would fail).
void give_hook_environment(process::Command& command) {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_ASKPASS",
                           "GIT_ALLOW_PROTOCOL", "GIT_NO_LAZY_FETCH"})
    command.env_remove(name);
  drop_parent_git_config(command);
  command.env("PATH", rt::discover_login_path()).env("GIT_TERMINAL_PROMPT", "0");
}

// A walk over one repository's objects (the caller names it): no replacements, grafts, lazy
// fetches or prompts, no configuration of the machine's or the user's, and no repository or
// objects of the environment's.
void give_object_walk_environment(process::Command& command) {
  drop_parent_git_config(command);
  command.env("GIT_NO_LAZY_FETCH", "1")
      .env("GIT_NO_REPLACE_OBJECTS", "1")
      .env("GIT_GRAFT_FILE", "/dev/null")
      .env("GIT_OPTIONAL_LOCKS", "0")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_CONFIG_GLOBAL", "/dev/null")
      .env_remove("GIT_DIR")
      .env_remove("GIT_WORK_TREE")
      .env_remove("GIT_COMMON_DIR")
      .env_remove("GIT_OBJECT_DIRECTORY")
      .env_remove("GIT_ALTERNATE_OBJECT_DIRECTORIES");
}

// What a git of `place` may do there beside the place's record: its caller's share.
struct GitRun {
  // The pin of core.hooksPath left out: a read that asks where the repository's own hooks are
  // (git itself runs a hook in no place).
  bool hooks = false;
  std::vector<std::string> also = {};  // folders an engine's step may write besides, as the place grants
  // When set, /bin/sh runs it in the step with "$@" the git and its options: several gits of one
  // start of the walls.
  std::string script = {};
};

constexpr const char* kShell = "/bin/sh";

// give_place_environment, with the engine's search path as found beside its git.
void give_place_environment_along(process::Command& command, const core::GitPlace& place, const std::string& folder,
                                  bool walled, const std::string& search_path) {
  using Environment = core::GitPlace::Environment;
  rt::strip_service_env(command);
  if (walled || place.outside == core::GitPlace::Outside::engine_child) withhold_agents(command, place);
  switch (place.environment) {
    case Environment::engine_git:
      command.env("PATH", search_path);
      harden_git_environment(command, folder, walled,
                             place.walls == core::GitPlace::Walls::engine_child ? std::nullopt
                                                                                : std::optional<bool>(walled));
      break;
    case Environment::hook: give_hook_environment(command); break;
    case Environment::object_walk: give_object_walk_environment(command); break;
  }
  if (!place.transport) refuse_git_transport(command);
}

process::Command place_git(const core::GitPlace& place, const EngineGit& git, const std::string& folder,
                           const std::vector<std::string>& leading, const GitRun& run = {}) {
  using Walls = core::GitPlace::Walls;
  const std::string& program = git.program;
  const std::string started = run.script.empty() ? program : kShell;
  // Where a sandboxed run may write, git runs in the walls its place names: whatever links the
  // run left in the repository lead nowhere it could not write.
  Result<std::optional<process::Command>> walls = std::optional<process::Command>{};
  if (place.walls == Walls::engine_child) {
    // Outside every wall whatever the records say; records that cannot be read say nothing of
    // who may write here, so nothing starts.
    if (auto known = runs_may_write(folder); !known) walls = std::unexpected(known.error());
  } else {
    walls = git_walls_command(folder, started, place, run.also);
  }
  process::Command command = walls && *walls ? std::move(**walls) : process::Command(started);
  if (!walls) command.refuse(walls.error());
  if (!run.script.empty()) command.args({"-c", run.script, "sh", program});
  command.args(git_fixed_options(run.hooks));
  command.args(leading).cwd(folder);
  give_place_environment_along(command, place, folder, walls && *walls, git.search_path);
  command.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  return command;
}

}  // namespace

void give_place_environment(process::Command& command, const core::GitPlace& place, const std::string& folder,
                            bool walled) {
  const bool engine_path = place.environment == core::GitPlace::Environment::engine_git;
  give_place_environment_along(command, place, folder, walled, engine_path ? engine_search_path() : std::string());
}

process::Command git_command(const std::string& folder, const std::vector<std::string>& leading, bool allow_hooks) {
  return place_git(core::git_places::engine_write, engine_git(), folder, leading, {.hooks = allow_hooks});
}

process::Command git_command_of(const std::string& program, const std::string& folder,
                                const std::vector<std::string>& leading, bool allow_hooks) {
  return place_git(core::git_places::engine_write, engine_git(program), folder, leading, {.hooks = allow_hooks});
}

process::Command git_signing_command(const std::string& folder, const std::vector<std::string>& leading,
                                    bool allow_hooks) {
  return place_git(core::git_places::commit, engine_git(), folder, leading, {.hooks = allow_hooks});
}

process::Command git_run_step_command(const std::string& folder, const std::vector<std::string>& leading,
                                      const std::vector<std::string>& users_lfs) {
  const core::GitPlace& place = core::git_places::run_lfs_clean;
  std::vector<std::string> options = leading;
  if (place.filters == core::GitPlace::Filters::users_lfs) options.insert(options.end(), users_lfs.begin(), users_lfs.end());
  return place_git(place, engine_git(), folder, options);
}

process::Command git_script_command(const std::string& folder, const std::vector<std::string>& leading,
                                    const std::string& script) {
  return place_git(core::git_places::engine_write, engine_git(), folder, leading, {.script = script});
}

process::Command git_signing_script_command(const std::string& folder, const std::vector<std::string>& leading,
                                            const std::string& script) {
  return place_git(core::git_places::commit, engine_git(), folder, leading, {.script = script});
}

bool local_git_address(std::string_view address) {
  if (address.starts_with("file://")) return true;
  if (address.find("://") != std::string_view::npos) return false;
  // git's scp-like form: a colon before any slash names a host.
  auto colon = address.find(':');
  auto slash = address.find('/');
  return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

namespace {

std::string local_path_of(const std::string& address) {
  std::string path = address.starts_with("file://") ? address.substr(7) : address;
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canonical.string();
}

std::string made_repository_push_refusal(const std::string& remote, const std::string& path) {
  return fmt::format("Nothing was pushed to the remote {}, the folder {}: this repository was made after the folder "
                     "was chosen, so its Push runs in the walls of this agent's runs, which may not write there (to "
                     "push there as yourself, choose the folder again: a new agent on it, or for an extra folder, "
                     "remove it and add it back)",
                     remote, path);
}

// The recorded checkout's own git folder when it is the user's (recorded when the folder was
// chosen): the user's conditional includes may name it.
std::optional<agent::GitRecord> users_checkout(const std::string& folder) {
  auto checkout = recorded_checkout(folder);
  if (!checkout || !*checkout || !in_users_git_folder((*checkout)->git_dir)) return std::nullopt;
  return **checkout;
}

// The addresses of the remotes the user's own configuration of the repository names.
std::vector<std::string> recorded_remote_urls(const std::string& program, const std::string& common_dir) {
  const std::string config = (std::filesystem::path(common_dir) / "config").string();
  process::Command read(program);
  read.args({"config", "--file", config, "-z", "--get-regexp", "^remote\\..*\\.url$"})
      .cwd("/")
      .env("GIT_CONFIG_NOSYSTEM", "1");
  process::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_output = 256 * 1024;
  auto ran = process::run(std::move(read), options);
  std::vector<std::string> urls;
  if (!ran || !ran->status.success()) return urls;
  std::string_view rest = ran->out;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (auto nl = entry.find('\n'); nl != std::string_view::npos) urls.emplace_back(entry.substr(nl + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return urls;
}

// The first key of a repository's configuration that would have git fetch through a program the
// engine did not choose: a promisor remote (a partial clone's missing objects come from it), the
// partial clone itself, or a remote's own upload program. Nothing when there is none.
std::optional<std::string> own_fetch_program_key(const std::string& folder) {
  process::Command read = git_read_command(
      folder, {},
      {"config", "-z", "--name-only", "--get-regexp",
       "^(remote\\..*\\.(promisor|uploadpack|partialclonefilter)|extensions\\.partialclone)$"});
  process::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_output = 256 * 1024;
  auto ran = process::run(std::move(read), options);
  if (!ran || !ran->status.success()) return std::nullopt;
  std::string_view out = ran->out;
  std::string_view first = out.substr(0, out.find('\0'));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

// The user's known_hosts, where their own ssh records a host it meets for the first time
// (`StrictHostKeyChecking accept-new`): the engine's step over ssh may append to it as that ssh
// would, or every press meets the host as new. Only a file that is there (a grant holds a path
// that exists).
std::optional<std::string> ssh_known_hosts_grant() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  const std::filesystem::path known = std::filesystem::path(home) / ".ssh" / "known_hosts";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(known, ec))) return std::nullopt;
  return known.string();
}

}  // namespace

process::Command git_transport_command(const std::string& folder, const std::vector<std::string>& leading, bool hooks,
                                       const std::string& address) {
  return git_transport_command(folder, leading, hooks, std::vector<std::string>{address});
}

process::Command git_transport_command(const std::string& folder, const std::vector<std::string>& leading, bool hooks,
                                       const std::vector<std::string>& addresses) {
  const core::GitPlace& place = core::git_places::transport;
  const EngineGit git = engine_git();
  const std::string& program = git.program;
  // Outside every wall the user's own helpers answer git, as their own git's would.
  if (!git_runs_confined(folder)) return place_git(place, git, folder, leading, {.hooks = hooks});
  // A remote on this machine that a run may write is the run's: its hooks run at the push, so
  // the whole command is a step of the run's, with nothing of the user's. The user's own (where
  // no run may write) is written by the engine's step, granted that folder.
  std::vector<std::string> grants;
  std::vector<CredentialTarget> targets;
  const auto checkout = users_checkout(folder);
  // A repository a run made may declare itself a partial clone whose promisor remote names the
  // run's own upload program: a missing object would be fetched through it, in this step, with
  // the user's credential and agents. Its transports fetch no missing object.
  auto no_lazy_fetch = [&](process::Command& command) {
    if (!checkout) command.env("GIT_NO_LAZY_FETCH", "1");
  };
  // Nor does the engine's own step talk to any remote from such a repository once it names one
  // of those programs: the step holds the user's credential and agents (a run's step, above,
  // holds nothing of the user's).
  auto refuse_own_fetch = [&](process::Command& command) {
    if (checkout) return;
    if (auto key = own_fetch_program_key(folder))
      command.refuse(fmt::format("This repository was made after its folder was chosen, and its configuration names a "
                                 "program or remote of its own for fetching objects ({}), so the engine's git did not "
                                 "talk to any remote from it: choose the folder again in the agent's settings to use "
                                 "the repository as yours",
                                 *key));
  };
  const CredentialFill fill = [program, checkout](const CredentialTarget& t) {
    if (!checkout) return user_credential(program, t);
    return user_credential(program, t, checkout->git_dir, recorded_remote_urls(program, checkout->common_dir));
  };
  for (const auto& address : addresses) {
    if (local_git_address(address)) {
      std::string path = local_path_of(address);
      // Only the user's own configuration names a remote of the user's: a repository a run made
      // names the run's, which that run's walls reach or refuse.
      if (!checkout || (git_runs_confined(path) && !in_users_git_folder(path))) {
        const core::GitPlace& runs = core::git_places::run_transport;
        process::Command command = place_git(runs, git, folder, leading, {.hooks = hooks});
        give_credential(command, runs, {}, fill);
        no_lazy_fetch(command);
        return command;
      }
      if (place.local_remote) grants.push_back(path);
    } else if (auto target = credential_target(address)) {
      targets.push_back(std::move(*target));
    } else if (place.agents != core::GitPlace::Agents::users_and_known_hosts) {
      continue;
    } else if (auto known = ssh_known_hosts_grant();
               known && std::find(grants.begin(), grants.end(), *known) == grants.end()) {
      grants.push_back(std::move(*known));
    }
  }
  process::Command command = place_git(place, git, folder, leading, {.hooks = hooks, .also = grants});
  no_lazy_fetch(command);
  refuse_own_fetch(command);
  // Over http(s) only the credential the engine asked the user's helper for, for the hosts of
  // these addresses, handed to this one command. No helper of the user's runs in it.
  give_credential(command, place, std::move(targets), fill);
  return command;
}

process::Command git_config_command(const std::string& folder, const std::vector<std::string>& leading) {
  process::Command command = place_git(core::git_places::config_write, engine_git(), folder, leading);
  std::string git_dir = (std::filesystem::path(folder) / ".git").string();
  if (auto checkout = recorded_checkout(folder); checkout && *checkout) git_dir = (*checkout)->common_dir;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::path(git_dir) / "config", ec))
    command.refuse("This repository's configuration file is a link, so git was not run");
  return command;
}

rt::Task<std::optional<std::string>> remote_address(std::string folder, std::vector<std::string> leading,
                                                    std::string remote, bool push) {
  std::vector<std::string> args = {"remote", "get-url"};
  if (push) args.push_back("--push");
  args.insert(args.end(), {"--", remote});
  auto out = co_await git_output_text(std::move(folder), std::move(leading), std::move(args));
  if (!out) co_return std::nullopt;
  std::string_view line = text::trim(*out);
  if (line.empty() || line.find('\n') != std::string_view::npos) co_return std::nullopt;
  co_return std::string(line);
}

rt::Task<std::vector<std::string>> remote_addresses(std::string folder, std::vector<std::string> leading,
                                                   std::string remote, bool push) {
  std::vector<std::string> args = {"remote", "get-url", "--all"};
  if (push) args.push_back("--push");
  args.insert(args.end(), {"--", remote});
  auto out = co_await git_output_text(std::move(folder), std::move(leading), std::move(args));
  std::vector<std::string> addresses;
  if (!out) co_return addresses;
  for (auto& line : non_blank_lines(*out)) addresses.emplace_back(text::trim(line));
  co_return addresses;
}

std::string transport_error(const process::CommandOutput& output, const std::string& folder, const std::string& remote,
                            const std::string& address) {
  std::string lines = git_output_lines(output);
  if (!local_git_address(address) || !git_runs_confined(folder)) return lines;
  const std::string path = address.starts_with("file://") ? address.substr(7) : address;
  if (lines.find("does not appear to be a git repository") != std::string::npos)
    return fmt::format("The remote {} is the folder {}, which this agent's runs cannot reach, so git did not use it",
                       remote, path);
  // A repository with no checkout recorded as the user's when the folder was chosen (one a run
  // may have made, remotes and all) pushes to a folder on this machine only as a run's step.
  if (!users_checkout(folder) && remote_refused_the_write(output.err + "\n" + output.out))
    return made_repository_push_refusal(remote, path);
  return lines;
}

std::optional<std::string> home_repository_path(std::string_view address) {
  const char* home_env = std::getenv("HOME");
  if (!home_env || *home_env != '/' || !local_git_address(address)) return std::nullopt;
  const std::string home = local_path_of(home_env);
  const std::string path = local_path_of(std::string(address));
  if (!sandbox::path_within(path, home)) return std::nullopt;
  return path;
}

std::optional<std::string> push_into_the_home_layer(const std::string& folder, const std::string& remote,
                                                    const std::vector<std::string>& addresses) {
  if (!git_runs_confined(folder) || users_checkout(folder)) return std::nullopt;
  for (const auto& address : addresses) {
    // The run's step writes the home outside the agents' folders only in the agent's own layer:
    // the remote itself would get nothing, and git would answer success.
    auto path = home_repository_path(address);
    if (path && !git_runs_confined(*path))
      return made_repository_push_refusal(remote, address.starts_with("file://") ? address.substr(7) : address);
  }
  return std::nullopt;
}

process::Command git_command_writing(const std::string& folder, const std::vector<std::string>& leading,
                                     const std::string& also, const std::string& program) {
  const core::GitPlace& place = core::git_places::engine_write;
  std::vector<std::string> grants;
  if (place.command_folders) grants.push_back(also);
  return place_git(place, program.empty() ? engine_git() : engine_git(program), folder, leading,
                   {.also = std::move(grants)});
}

bool git_runs_confined(const std::string& folder) {
  // Unknown counts as walled: that way every git asks for the walls again and is refused.
  auto known = runs_may_write(folder);
  return !known || *known;
}

void pin_git_config(process::Command& command, const std::string& folder, const std::vector<std::string>& leading) {
  // First: it takes a parent's configuration out, and the list below is ours.
  harden_git_environment(command, folder, false);
  std::vector<std::string> options = git_fixed_options(false);
  options.insert(options.end(), leading.begin(), leading.end());
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] != "-c") continue;
    const std::string& pair = options[++i];
    auto eq = pair.find('=');
    command.env(fmt::format("GIT_CONFIG_KEY_{}", count), pair.substr(0, eq));
    command.env(fmt::format("GIT_CONFIG_VALUE_{}", count), eq == std::string::npos ? std::string() : pair.substr(eq + 1));
    ++count;
  }
  command.env("GIT_CONFIG_COUNT", std::to_string(count));
}

bool git_talks_to_remotes(std::string_view subcommand) {
  static const std::set<std::string, std::less<>> talkers = {"fetch", "push", "pull", "clone", "ls-remote"};
  return talkers.contains(subcommand);
}

void permit_git_transport(process::Command& command) {
  command.env_remove("GIT_ALLOW_PROTOCOL").env_remove("GIT_NO_LAZY_FETCH");
}

bool git_reads_only(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  static const std::set<std::string, std::less<>> readers = {
      "status",   "diff",    "diff-files", "diff-index", "diff-tree", "ls-files", "ls-tree",  "rev-parse",
      "log",      "show",    "cat-file",   "for-each-ref", "merge-base", "rev-list", "version", "name-rev"};
  const std::string& sub = args.front();
  auto has = [&](std::string_view word) { return std::find(args.begin(), args.end(), word) != args.end(); };
  // Options that write a file or change the index even of a reader.
  for (const auto& a : args)
    if (a.starts_with("--output") || a == "--refresh" || a == "--write-tree") return false;
  if (readers.contains(sub)) return true;
  if (sub == "config") return has("--get") || has("--get-all") || has("--get-regexp") || has("--list") || has("-l");
  if (sub == "remote") return args.size() == 1 || args[1] == "get-url" || args[1] == "-v";
  if (sub == "symbolic-ref") return has("-q") && args.size() <= 4;
  // Hashing alone, as the file's bytes stand: -w stores the object, a filter is a program.
  if (sub == "hash-object") {
    for (const auto& a : args)
      if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('w') != std::string::npos) return false;
    return has("--no-filters");
  }
  return false;
}

// A git that only reads runs as the engine's own child: with --no-optional-locks (and a diff
// against the work tree without_index_refresh) it writes nothing, its settings let nothing of a
// run's start, and a sandbox's start would cost more than the read.
process::Command git_read_command(const std::string& folder, const std::vector<std::string>& leading,
                                  const std::vector<std::string>& args, bool allow_hooks) {
  process::Command command =
      git_reads_only(args) ? place_git(core::git_places::read, engine_git(), folder, leading, {.hooks = allow_hooks})
                           : git_command(folder, leading, allow_hooks);
  if (!args.empty() && git_talks_to_remotes(args.front())) permit_git_transport(command);
  command.args(args);
  return command;
}

rt::Task<Result<process::CommandOutput>> git_output(std::string folder, std::vector<std::string> leading,
                                                    std::vector<std::string> args, std::chrono::milliseconds limit) {
  process::Command command = git_read_command(folder, leading, args);
  co_return co_await process::command_output(std::move(command), limit);
}

std::chrono::milliseconds git_time_left(std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds limit) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

rt::Task<std::optional<std::string>> git_output_text(std::string folder, std::vector<std::string> leading,
                                                     std::vector<std::string> args) {
  process::Command command = git_read_command(folder, leading, args);
  auto output = co_await process::command_output(std::move(command), git_long_limit);
  if (!output || !output->success()) co_return std::nullopt;
  co_return std::move(output->out);
}

rt::Task<Result<std::string>> run_git_capture(std::string folder, std::vector<std::string> leading,
                                              std::vector<std::string> args) {
  auto output = co_await git_output(std::move(folder), std::move(leading), std::move(args));
  if (!output) co_return std::unexpected(output.error());
  if (!output->success()) co_return fail(git_output_lines(*output));
  co_return std::move(output->out);
}

std::optional<int64_t> git_integer(std::string_view text) { return text::parse_integer<int64_t>(text::trim(text)); }

std::vector<std::string> non_blank_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string git_output_lines(const process::CommandOutput& output) {
  // The sandbox program's own refusal is told in one sentence of ours, not in the kernel's words.
  if (auto refused = sandbox::sandbox_start_refusal(output.code, output.err, "git")) return std::move(*refused);
  // A partial clone's missing object: no git of ours fetches one (see refuse_git_transport).
  if (output.err.find("lazy fetching disabled") != std::string::npos)
    return "This repository lacks an object git needs here (a partial clone's missing object), and the engine's git "
           "fetches no missing object, so nothing was done";
  std::string_view stream = text::trim(output.err).empty() ? std::string_view(output.out) : std::string_view(output.err);
  std::vector<std::string> lines = non_blank_lines(stream);
  std::size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined.push_back('\n');
    joined += lines[i];
  }
  return rt::redact_secrets(joined);
}

rt::Task<std::optional<std::string>> git_symbolic_ref(std::string folder, std::vector<std::string> leading) {
  // The full name: `--short` gives "heads/main" where a tag is named "main" too, and a HEAD
  // naming anything but a branch (a tag, say) is no branch to push or track.
  std::vector<std::string> args = {"symbolic-ref", "-q", "HEAD"};
  auto out = co_await git_output_text(std::move(folder), std::move(leading), std::move(args));
  if (!out) co_return std::nullopt;
  std::string_view name = text::trim(*out);
  if (!name.starts_with("refs/heads/")) co_return std::nullopt;
  name.remove_prefix(std::string_view("refs/heads/").size());
  if (name.empty()) co_return std::nullopt;
  co_return std::string(name);
}

std::vector<GitConfigEntry> git_config_entries(std::string_view z_output) {
  std::vector<GitConfigEntry> entries;
  std::size_t pos = 0;
  while (true) {
    std::size_t scope_end = z_output.find('\0', pos);
    if (scope_end == std::string_view::npos) break;
    std::size_t entry_end = z_output.find('\0', scope_end + 1);
    if (entry_end == std::string_view::npos) break;
    std::string_view entry = z_output.substr(scope_end + 1, entry_end - scope_end - 1);
    std::size_t nl = entry.find('\n');
    entries.push_back({z_output.substr(pos, scope_end - pos), entry.substr(0, nl),
                       nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1)});
    pos = entry_end + 1;
  }
  return entries;
}

namespace {

bool repository_scope(std::string_view scope) { return scope == "worktree" || scope == "local"; }

// The settings that steer where and how git connects over HTTP (in their general and
// `http.<url>.` forms, and a remote's proxy): a repository's value gives way to the user's own,
// so a credential goes only where the user's settings lead. Lists are emptied, then refilled
// with the user's values; single values fall back to git's default. A certificate file the
// repository names stays only where the user names none and git has no default to fall back to.
struct HttpPin {
  std::string_view name;
  std::optional<std::string_view> fallback;  // none: kept when the user names none
  bool list = false;
};
constexpr HttpPin http_pins[] = {
    {"sslverify", "true"},    {"curloptresolve", "", true}, {"extraheader", "", true}, {"cookiefile", ""},
    {"savecookies", "false"}, {"proxy", ""},                {"proxyauthmethod", "anyauth"},
    {"sslcainfo", {}},        {"sslcapath", {}},            {"sslcert", {}},         {"sslkey", {}},
};

const HttpPin* http_pin_of(std::string_view key) {
  bool remote_proxy = key.starts_with("remote.") && key.ends_with(".proxy");
  if (!remote_proxy && !key.starts_with("http.")) return nullptr;
  std::string_view name = key.substr(key.rfind('.') + 1);
  for (const auto& pin : http_pins)
    if (pin.name == name) return &pin;
  return nullptr;
}

bool credential_helper_key(std::string_view key) {
  return key.starts_with("credential.") && key.ends_with(".helper");
}

}  // namespace

std::vector<std::string> filter_options_from_config(std::string_view z_output,
                                                    const std::function<bool(std::string_view)>& users_command,
                                                    bool own_scopes_off) {
  // Each driver with its commands; a driver any command of which is not the user's goes off whole.
  std::map<std::string, bool, std::less<>> drivers;  // name -> whether it runs
  for (const auto& e : git_config_entries(z_output)) {
    std::string_view key = e.key;
    if (key.size() < 7 || !key.starts_with("filter.")) continue;
    std::string_view rest = key.substr(7);
    auto last_dot = rest.rfind('.');
    if (last_dot == std::string_view::npos) continue;
    auto it = drivers.emplace(std::string(rest.substr(0, last_dot)), bool(users_command)).first;
    std::string_view setting = rest.substr(last_dot + 1);
    bool command = setting == "clean" || setting == "smudge" || setting == "process";
    if (it->second && command && !users_command(e.value)) it->second = false;
    if (own_scopes_off && repository_scope(e.scope)) it->second = false;
  }
  std::vector<std::string> options;
  for (const auto& [name, runs] : drivers) {
    if (runs) continue;
    for (const char* setting : {"clean=", "smudge=", "process=", "required=false"}) {
      options.push_back("-c");
      options.push_back("filter." + name + "." + setting);
    }
  }
  return options;
}

std::vector<std::string> program_options_from_config(std::string_view z_output) {
  const std::vector<GitConfigEntry> entries = git_config_entries(z_output);
  // The user's own value of a key: the last one of a scope the repository cannot write.
  auto users = [&](std::string_view key) -> std::optional<std::string_view> {
    std::optional<std::string_view> value;
    for (const auto& e : entries)
      if (!repository_scope(e.scope) && e.key == key) value = e.value;
    return value;
  };
  std::vector<std::string> options;
  auto pin = [&](std::string_view key, std::string_view value) {
    options.push_back("-c");
    options.push_back(fmt::format("{}={}", key, value));
  };
  std::set<std::string, std::less<>> pinned;
  bool helpers = false;
  for (const auto& e : entries) {
    if (!repository_scope(e.scope)) continue;
    if (credential_helper_key(e.key)) helpers = true;
    for (const auto& [key, fallback] : pinned_programs) {
      if (e.key == key && pinned.emplace(key).second) pin(key, users(key).value_or(fallback));
    }
    if (e.key.starts_with("merge.") && e.key.ends_with(".driver") && pinned.emplace(e.key).second)
      pin(e.key, users(e.key).value_or("false"));
    if (const HttpPin* http = http_pin_of(e.key); http && pinned.emplace(e.key).second) {
      if (http->list) {
        pin(e.key, "");
        for (const auto& u : entries)
          if (!repository_scope(u.scope) && u.key == e.key) pin(e.key, u.value);
      } else if (auto value = users(e.key)) {
        pin(e.key, *value);
      } else if (http->fallback) {
        pin(e.key, *http->fallback);
      }
    }
  }
  // An empty helper empties the list; the user's own helpers come back after it, in order.
  if (helpers) {
    pin("credential.helper", "");
    for (const auto& e : entries)
      if (!repository_scope(e.scope) && credential_helper_key(e.key)) pin(e.key, e.value);
  }
  return options;
}

rt::Task<std::optional<std::vector<std::string>>> git_filter_config(
    std::string folder, std::optional<std::chrono::steady_clock::time_point> deadline, LfsStoreLook look) {
  auto limit = [&] { return deadline ? git_time_left(*deadline, git_query_limit) : git_query_limit; };
  // Outside a repository git still answers from the user's own configuration.
  process::Command probe = git_read_command(folder, {}, {"rev-parse", "--git-dir"});
  auto inside = co_await process::command_output(std::move(probe), limit());
  if (!inside || !inside->success()) co_return std::nullopt;
  auto reading = repository_filter_config(std::move(folder), deadline, look);
  co_return co_await std::move(reading);
}

bool filter_command_is_users(std::string_view command, const std::string& work_tree, const std::string& search_path,
                             const std::function<bool(const std::string&)>& run_may_change) {
  namespace fs = std::filesystem;
  const char* home = std::getenv("HOME");
  bool program = true;
  std::size_t pos = 0;
  while (pos < command.size()) {
    while (pos < command.size() && (command[pos] == ' ' || command[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < command.size() && command[end] != ' ' && command[end] != '\t') ++end;
    std::string word(command.substr(pos, end - pos));
    pos = end;
    std::erase_if(word, [](char c) { return c == '"' || c == '\''; });
    if (word.empty()) continue;
    const bool first = std::exchange(program, false);
    if (word.find('/') == std::string::npos) {
      // A bare word is an argument (git-lfs's `clean`, git-crypt's `smudge`), whatever the work
      // tree holds of that name; only the program is looked for, where git looks: the search path.
      if (!first) continue;
      auto found = process::find_executable(word, search_path);
      if (found && run_may_change(fs::path(*found).lexically_normal().string())) return false;
      continue;
    }
    // git starts a filter at the top of the work tree: a relative path is a file there.
    fs::path path = word.starts_with("~/") && home ? fs::path(home) / word.substr(2) : fs::path(work_tree) / word;
    if (run_may_change(path.lexically_normal().string())) return false;
  }
  return true;
}

RunChangeable::RunChangeable() : places_(sandbox::writable_temp_folders()) {
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    for (auto& folder : sandbox::home_tool_folders(home)) places_.push_back(std::move(folder));
}

bool RunChangeable::operator()(const std::string& path) const {
  if (git_runs_confined(path)) return true;
  const std::string canonical = sandbox::canonicalize_lenient(path);
  return std::any_of(places_.begin(), places_.end(),
                     [&](const std::string& place) { return sandbox::path_within(canonical, place); });
}

bool run_may_change(const std::string& path) { return RunChangeable()(path); }

namespace {

// Whether a filter driver of the configuration runs git-lfs.
bool runs_git_lfs(std::string_view z_output) {
  for (const auto& e : git_config_entries(z_output))
    if (e.key.starts_with("filter.") && e.value.find("git-lfs") != std::string_view::npos) return true;
  return false;
}

// Whether a driver of the configuration that runs git-lfs is left on by `options`
// (filter_options_from_config's, which empty the clean command of each driver they turn off).
bool git_lfs_left_on(std::string_view z_output, const std::vector<std::string>& options) {
  for (const auto& e : git_config_entries(z_output)) {
    if (!e.key.starts_with("filter.") || e.value.find("git-lfs") == std::string_view::npos) continue;
    const std::string_view driver = e.key.substr(0, e.key.rfind('.'));
    const std::string off = std::string(driver) + ".clean=";
    if (std::find(options.begin(), options.end(), off) == options.end()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> checked_out_branch(const std::string& git_dir) {
  auto text = fs::read_regular_file_within(std::filesystem::path(git_dir) / "HEAD", 4096);
  if (!text || !*text) return std::nullopt;
  constexpr std::string_view prefix = "ref: refs/heads/";
  std::string_view head = text::trim(**text);
  if (!head.starts_with(prefix)) return std::nullopt;
  return std::string(head.substr(prefix.size()));
}

rt::Task<std::optional<std::vector<std::string>>> repository_filter_config(
    std::string folder, std::optional<std::chrono::steady_clock::time_point> deadline, LfsStoreLook look) {
  auto limit = [&] { return deadline ? git_time_left(*deadline, git_query_limit) : git_query_limit; };
  process::Command command =
      git_read_command(folder, {}, {"config", "-z", "--show-scope", "--get-regexp", std::string(pinned_config_keys)});
  auto output = co_await process::command_output(std::move(command), limit());
  if (!output || !output->code) co_return std::nullopt;
  if (*output->code == 1) co_return std::vector<std::string>{};
  if (*output->code != 0) co_return std::nullopt;
  // The user's filters run in the user's own repository (recorded when the folder was chosen,
  // or one lying where no run may write), unless a program they name lies where a run may change
  // it; in a run's repository none does, whatever scope defines it, since the run's attributes
  // choose the driver and its configuration steers what the driver runs.
  const auto checkout = users_checkout(folder);
  std::optional<RunChangeable> found;
  auto changeable = [&](const std::string& path) { return (found ? *found : found.emplace())(path); };
  std::optional<std::string> users_work_tree;
  if (checkout || !changeable(folder)) users_work_tree = checkout ? checkout->work_tree : folder;
  std::vector<std::string> options = pinned_config_options(output->out, users_work_tree);
  // A link a run left in git-lfs's store would take the user's git-lfs through it: no read runs
  // git-lfs then (a press refuses instead, check_lfs_store). Looked for only where git-lfs would
  // run: the walk costs as much as the store holds.
  if (look == LfsStoreLook::reader && users_work_tree && git_lfs_left_on(output->out, options)) {
    const std::string git_folder = checkout ? checkout->common_dir : (std::filesystem::path(folder) / ".git").string();
    if (changeable(git_folder) && lfs_store_link(git_folder)) {
      auto lfs_off = filter_options_from_config(
          output->out, [](std::string_view command) { return command.find("git-lfs") == std::string_view::npos; });
      for (auto& option : lfs_off) options.push_back(std::move(option));
      co_return options;
    }
  }
  // Where the user's git-lfs runs, the objects a smudge fetches come from the user's LFS address,
  // not from one a tracked `.lfsconfig` names.
  if (users_work_tree && runs_git_lfs(output->out)) {
    const std::string top = checkout ? checkout->work_tree : folder;
    const auto branch = checkout ? checked_out_branch(checkout->git_dir) : std::nullopt;
    for (auto& option : lfs_download_options(output->out, branch, top)) options.push_back(std::move(option));
    // Nor does a tracked `.lfsconfig` start extensions of its own.
    auto extensions = co_await lfsconfig_extension_pins(top, output->out, limit());
    for (auto& option : extensions) options.push_back(std::move(option));
  }
  co_return options;
}

std::vector<std::string> pinned_config_options(std::string_view z_output, const std::optional<std::string>& users_work_tree,
                                               bool own_scopes_off) {
  std::function<bool(std::string_view)> users;
  if (users_work_tree)
    // The search path and the places a run may write, found at the first filter command.
    users = [work_tree = *users_work_tree, found = std::make_shared<std::optional<std::pair<std::string, RunChangeable>>>()](
                std::string_view command) {
      if (!*found) found->emplace(engine_search_path(), RunChangeable());
      const auto& [search_path, changeable] = **found;
      return filter_command_is_users(command, work_tree, search_path,
                                     [&](const std::string& path) { return changeable(path); });
    };
  std::vector<std::string> options = filter_options_from_config(z_output, users, own_scopes_off);
  for (auto& option : program_options_from_config(z_output)) options.push_back(std::move(option));
  return options;
}

std::optional<process::Command> gh_command_in(const std::string& search_path) {
  auto path = rt::find_program_outside_runs("gh", search_path);
  if (!path) return std::nullopt;
  process::Command command(*path);
  rt::strip_service_env(command);
  command.env("PATH", rt::without_shim_folders(search_path))
      .env("GH_PROMPT_DISABLED", "1")
      .env("GH_NO_UPDATE_NOTIFIER", "1")
      .env("NO_COLOR", "1");
  return command;
}

std::optional<process::Command> gh_command() { return gh_command_in(engine_lookup_path()); }

rt::Task<bool> gh_auth_status_in(GhAuthCache& cache, std::string search_path) {
  using clock = std::chrono::steady_clock;
  {
    std::lock_guard lock(cache.lock);
    if (cache.probed_at &&
        std::chrono::duration_cast<std::chrono::seconds>(clock::now() - *cache.probed_at).count() <= 299) {
      co_return cache.answer;
    }
  }
  bool answer = false;
  if (auto command = gh_command_in(search_path)) {
    command->args({"auth", "status"});
    auto output = co_await process::command_output(std::move(*command), std::chrono::seconds(8));
    answer = output && output->success();
  }
  std::lock_guard lock(cache.lock);
  cache.probed_at = clock::now();
  cache.answer = answer;
  co_return answer;
}

rt::Task<bool> gh_auth_status() {
  static GhAuthCache* cache = new GhAuthCache();
  std::string search_path = engine_lookup_path();
  co_return co_await gh_auth_status_in(*cache, std::move(search_path));
}

}  // namespace pellakin::coding_git

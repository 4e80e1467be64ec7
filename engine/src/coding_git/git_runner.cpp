#include "engine/src/coding_git/git_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/coding_git/git_folder_guard.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/place_git.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/sandbox/ssh_agent.hpp"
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
  // A commit graph is a cache a run may write in its own repository (its `git gc`): the engine
  // reads each commit's tree and parents from the commit itself, never from that cache.
  options.insert(options.end(), {"-c", "core.commitGraph=false"});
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

}  // namespace

EngineGit engine_git(std::string program) { return {std::move(program), engine_search_path()}; }

EngineGit engine_git() {
  std::string lookup = engine_lookup_path();
  std::string program = rt::find_program_along_left_out("git", lookup).value_or("/usr/bin/git");
  return {std::move(program), rt::without_shim_folders(lookup)};
}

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

}  // namespace

process::Command place_git(const core::GitPlace& place, const EngineGit& git, const std::string& folder,
                           const std::vector<std::string>& leading, const GitRun& run) {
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

process::Command git_config_command(const std::string& folder, const std::vector<std::string>& leading) {
  process::Command command = place_git(core::git_places::config_write, engine_git(), folder, leading);
  std::string git_dir = (std::filesystem::path(folder) / ".git").string();
  if (auto checkout = recorded_checkout(folder); checkout && *checkout) git_dir = (*checkout)->common_dir;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::path(git_dir) / "config", ec))
    command.refuse("This repository's configuration file is a link, so git was not run");
  return command;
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
      "log",      "show",    "cat-file",   "for-each-ref", "merge-base", "rev-list", "version", "name-rev",
      "check-ignore"};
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

}  // namespace pellakin::coding_git

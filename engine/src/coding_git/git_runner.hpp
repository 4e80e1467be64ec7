#pragma once
// Every git the engine starts, prepared for its place (those that talk to a remote in
// git_transport.hpp). Repositories are not ours, so each git call is hardened against what the
// repository's own configuration would make git run (hooks, the filesystem monitor, its own ssh
// command and transports that run programs; git_config_pins.hpp pins the rest); no git waits for
// a password, inherits a git location or ssh command from our environment, or outlives its time
// limit.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/process/command_output.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/git_place.hpp"

namespace pellakin::coding_git {

using namespace std::chrono_literals;

// The limit of the short git queries.
inline constexpr std::chrono::milliseconds git_query_limit = 20s;
// The backstop of git calls that have no tighter limit of their own (worktree creation and the
// like); no git call runs unbounded, also those made under a repository lock.
inline constexpr std::chrono::milliseconds git_long_limit = 300s;

// The engine's search path as its git, gh and the user's credential helpers get it: without the
// folders of any agent, where a run could make a program of that name.
std::string engine_search_path();
// The same with the version managers' shims folders kept, to look programs up along: the lookup
// takes the install a shim stands for (rt::find_program_outside_runs). A child never gets it.
std::string engine_lookup_path();

// A program of that name along the engine's search path (never a bare name), the path's folders
// checked once.
std::optional<std::string> engine_program(std::string_view name);

// Every git of the engine's is prepared as its place says (core::GitPlace, git_place.hpp: where
// it runs and with what); the builders below each prepare one place's git and name it.

// What a command of `place` is given of the engine's environment, beside its options: the
// place's environment (for an engine git in `folder`: the recorded checkout named outright, no
// prompt, editor or pager), the user's agents it keeps, and no transport where it talks to no
// remote. `walled`: it starts inside the walls of the runs that may write the folder.
void give_place_environment(process::Command& command, const core::GitPlace& place, const std::string& folder,
                            bool walled);

// The options every git gets ahead of the caller's leading options.
std::vector<std::string> git_fixed_options(bool allow_hooks);
// `leading` with the index left unwritten by a `git diff` against the work tree: otherwise git
// refreshes the stat data of files whose content is unchanged and writes the index back, taking
// its lock, though --no-optional-locks is given (the user's own `git add` at that moment then
// fails). A numstat or a patch reads the same without it.
std::vector<std::string> without_index_refresh(std::vector<std::string> leading);

// A prepared git (not started) in `folder`, of the place `engine_write`: the fixed options, then
// `leading`; the caller appends the subcommand. Hooks stay off unless `allow_hooks` (a read that
// asks where the repository's hooks are; git itself runs none in any place). The environment is
// ours without the service variables and git locations, with the engine's search PATH and no
// terminal prompt.
process::Command git_command(const std::string& folder, const std::vector<std::string>& leading, bool allow_hooks);
// git_command for a git that may sign (the Commit, the place `commit`): its step may also write
// the user's GnuPG folder, which gpg keeps its state in.
process::Command git_signing_command(const std::string& folder, const std::vector<std::string>& leading,
                                     bool allow_hooks);
// Several gits as one engine's step in `folder` (one start of the walls for all): /bin/sh runs
// `script` with "$@" the engine's git, its fixed options and `leading`; hooks off. The script is
// the engine's own text, never a run's.
process::Command git_script_command(const std::string& folder, const std::vector<std::string>& leading,
                                    const std::string& script);
// git_script_command for the Commit's gits, as git_signing_command's place has them: the script's
// commit may sign.
process::Command git_signing_script_command(const std::string& folder, const std::vector<std::string>& leading,
                                            const std::string& script);
// git_command (hooks off) for a command that also makes or removes the folder `also` (a worktree
// of the engine's, a bundle's folder): inside a run's walls that folder is writable besides.
// `program`, when given, is the git to start.
process::Command git_command_writing(const std::string& folder, const std::vector<std::string>& leading,
                                     const std::string& also, const std::string& program = "");
// A git as a run's step in `folder` (the place `run_lfs_clean`: hooks off, no transport): inside
// the walls of the runs that may write it, with nothing of the user's, for a git that starts what
// the repository names; after `leading`, the user's git-lfs driver (`users_lfs`, as
// users_lfs_filter_options gives it) where the place takes it.
process::Command git_run_step_command(const std::string& folder, const std::vector<std::string>& leading,
                                      const std::vector<std::string>& users_lfs);
// A git that writes the repository's own configuration (`init`, `remote`, `config`, a push's
// upstream) or prunes its worktrees (the place `config_write`): the walls hold that file
// read-only and hide the other worktrees (a prune inside would take them for gone), and these
// start nothing of the repository's, so they run outside; refused where the configuration file
// is a link, which git would write through.
process::Command git_config_command(const std::string& folder, const std::vector<std::string>& leading);
// The same with a git program chosen by the caller.
process::Command git_command_of(const std::string& program, const std::string& folder,
                                const std::vector<std::string>& leading, bool allow_hooks);

// Whether the engine's git in `folder` runs inside the walls of a sandboxed run that may write it;
// yes where the agents' records could not be read (every git there is then refused).
bool git_runs_confined(const std::string& folder);

// For another program that runs git in `folder` itself (gh): git's configuration there gets the
// same pins as ours (the fixed options with hooks off, then `leading`) through git's
// GIT_CONFIG_COUNT variables, and the command is refused where ours would be.
void pin_git_config(process::Command& command, const std::string& folder, const std::vector<std::string>& leading);

// Every git of ours but those that talk to a remote (git_transport_command, a read_command of
// fetch, push, pull, clone or ls-remote) is given no transport at all, so no lazy fetch of a
// partial clone's missing object runs a program a repository names. These say which subcommands
// talk to remotes and give such a git (a fetch from a bundle file) its transports back.
bool git_talks_to_remotes(std::string_view subcommand);
void permit_git_transport(process::Command& command);

// Whether git with `args` only reads (status, diffs, logs, configuration and ref lookups): such a
// git runs as the engine's own child wherever it is, the rest where git_command says.
bool git_reads_only(const std::vector<std::string>& args);
// git_command with `args` appended, as the engine's own child where `args` only read (the place
// `read`). Hooks stay
// off unless `allow_hooks`, for a read that asks where the repository's own hooks are (a read
// runs none).
process::Command git_read_command(const std::string& folder, const std::vector<std::string>& leading,
                                  const std::vector<std::string>& args, bool allow_hooks = false);

}  // namespace pellakin::coding_git

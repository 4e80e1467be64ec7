#pragma once
// Every git and gh the engine starts. Repositories are not ours, so each git call is hardened
// against what the repository's own configuration would make git run (hooks, the filesystem
// monitor, its own ssh command and transports that run programs); no git waits for a password,
// inherits a git location or ssh command from our environment, or outlives its time limit.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/process/command_output.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/lfs_store.hpp"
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

// The branch HEAD names in `git_dir` ("main"), read from its file; none when detached or unreadable.
std::optional<std::string> checked_out_branch(const std::string& git_dir);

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
// For a command that talks to the remote at `address` (as `remote_address` answers it), where a
// sandboxed run may write the folder: the engine's own step (the place `transport`), with the
// user's ssh agent, the credential the engine asks the user's own helper for over http(s)
// (credential_handover, for that address's host only), and a local remote of the user's (where
// no run may write) writable; a local remote a run may write is the run's, and the command is
// then a step of the run's (`run_transport`). Elsewhere as the user's own git would.
process::Command git_transport_command(const std::string& folder, const std::vector<std::string>& leading, bool hooks,
                                       const std::string& address);
// The same for a command that may use several addresses of the remote (its push addresses):
// every one of them the user's, each host's credential handed over.
process::Command git_transport_command(const std::string& folder, const std::vector<std::string>& leading, bool hooks,
                                       const std::vector<std::string>& addresses);
// A git that writes the repository's own configuration (`init`, `remote`, `config`, a push's
// upstream) or prunes its worktrees (the place `config_write`): the walls hold that file
// read-only and hide the other worktrees (a prune inside would take them for gone), and these
// start nothing of the repository's, so they run outside; refused where the configuration file
// is a link, which git would write through.
process::Command git_config_command(const std::string& folder, const std::vector<std::string>& leading);
// Whether git takes `address` as a folder of this machine (a path or a file:// address).
bool local_git_address(std::string_view address);
// The folder `address` names when it is one of this machine's in the engine's home (which a
// walled run writes, outside its folders, only in the agent's own layer of it).
std::optional<std::string> home_repository_path(std::string_view address);
// The address git uses for `remote` (its push address when `push`), after every rewrite; asked
// inside the walls where they apply, so a rewrite of the user's that only the engine sees does
// not count. Nothing when git cannot say.
rt::Task<std::optional<std::string>> remote_address(std::string folder, std::vector<std::string> leading,
                                                    std::string remote, bool push);
// Every address git uses for `remote` (its push addresses when `push`), after every rewrite.
rt::Task<std::vector<std::string>> remote_addresses(std::string folder, std::vector<std::string> leading,
                                                   std::string remote, bool push);
// The sentence for a failed run of git_transport_command: a local remote the walls hide, or one
// that the walls of a run's step (the Push of a repository made after the folder was chosen) may
// not write, is named.
std::string transport_error(const process::CommandOutput& output, const std::string& folder, const std::string& remote,
                            const std::string& address);
// Why a Push of the repository in `folder` to `addresses` of `remote` must not start: it was made
// after the folder was chosen, so its Push is a step of the runs', and a local remote in the home
// outside every sandboxed agent's folders would be written only in the agent's layer of the home.
// Nothing when it may.
std::optional<std::string> push_into_the_home_layer(const std::string& folder, const std::string& remote,
                                                    const std::vector<std::string>& addresses);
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

// git_command (hooks off) with `args`, run with the 20 s limit (or a tighter one of the caller).
rt::Task<Result<process::CommandOutput>> git_output(std::string folder, std::vector<std::string> leading,
                                                    std::vector<std::string> args,
                                                    std::chrono::milliseconds limit = git_query_limit);

// The whole standard output (not trimmed) when git succeeded; nothing when it could not start,
// failed or ran past the long limit.
rt::Task<std::optional<std::string>> git_output_text(std::string folder, std::vector<std::string> leading,
                                                     std::vector<std::string> args);

// git_output's standard output when git exits 0; else the runner's error text, or the error
// detail of the failed run.
rt::Task<Result<std::string>> run_git_capture(std::string folder, std::vector<std::string> leading,
                                              std::vector<std::string> args);

// The short explanation of a failed run: the last 8 non-blank lines of standard error (of
// standard output when standard error is blank), redacted. May be empty.
std::string git_output_lines(const process::CommandOutput& output);

// A decimal integer with an optional sign, white space around it ignored; nothing otherwise.
std::optional<int64_t> git_integer(std::string_view text);

// The lines of a text (without "\n" or "\r\n") that are not empty or white space only.
std::vector<std::string> non_blank_lines(std::string_view text);

// The current branch, or nothing on a detached HEAD or a failure.
rt::Task<std::optional<std::string>> git_symbolic_ref(std::string folder, std::vector<std::string> leading);

// One setting of `git config -z --show-scope --get-regexp` output, viewing that output.
struct GitConfigEntry {
  std::string_view scope, key, value;
};
// The settings of such output, up to the first incomplete one.
std::vector<GitConfigEntry> git_config_entries(std::string_view z_output);

// Leading options that switch off the filter drivers a run could steer (filter_options_from_config:
// every one in a run's repository, those naming a program a run may change in the user's own)
// and pin the programs the repository's configuration names (program_options_from_config);
// an empty list when there are none; nothing outside a repository or when git
// could not answer (also when it could not answer by `deadline`, when one is given).
rt::Task<std::optional<std::vector<std::string>>> git_filter_config(
    std::string folder, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    LfsStoreLook look = LfsStoreLook::reader);
// The same for a folder git already placed inside a repository: the configuration alone is asked.
rt::Task<std::optional<std::vector<std::string>>> repository_filter_config(
    std::string folder, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    LfsStoreLook look = LfsStoreLook::reader);

// The time left until `deadline` in whole milliseconds, at most `limit`; zero once it passed.
std::chrono::milliseconds git_time_left(std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds limit = git_long_limit);
// The reading of `git config -z --show-scope --get-regexp` output: the filter drivers to switch
// off. With no `users_command` (a run's repository) every driver any scope defines; else those
// with a clean, smudge or process command that `users_command` does not take as the user's, and,
// with `own_scopes_off`, every driver the repository's own configuration sets anything of (a
// nested repository a run may have made, whose configuration no wall held).
std::vector<std::string> filter_options_from_config(std::string_view z_output,
                                                    const std::function<bool(std::string_view)>& users_command = {},
                                                    bool own_scopes_off = false);
// The keys repository_filter_config reads (`git config -z --show-scope --get-regexp` with this).
inline constexpr std::string_view pinned_config_keys = "^(filter|gpg|credential|remote|merge|core|http|lfs|url|branch)\\.";
// The leading options from that reading: filter_options_from_config, the user's filters judged at
// `users_work_tree` (none with no work tree), then program_options_from_config.
std::vector<std::string> pinned_config_options(std::string_view z_output, const std::optional<std::string>& users_work_tree,
                                               bool own_scopes_off = false);
// Whether a run may change what lies at `path`: a folder of a sandboxed run's holds it, or a
// temporary or tool folder every run may write.
bool run_may_change(const std::string& path);
// run_may_change for the several paths one reading of a repository's configuration asks about:
// the temporary and tool folders every run may write are found (and made canonical) once.
class RunChangeable {
 public:
  RunChangeable();
  bool operator()(const std::string& path) const;

 private:
  std::vector<std::string> places_;
};
// Whether a filter command of the user's own configuration runs nothing a run may change: its
// program (a bare name found along `search_path`, as git finds it) and no path among its words
// (a relative one taken at the top of `work_tree`, where git starts the filter) lies where
// `run_may_change` holds. A bare argument is never taken for a file of the work tree: a file a
// run names `clean` does not switch the user's git-lfs off.
bool filter_command_is_users(std::string_view command, const std::string& work_tree, const std::string& search_path,
                             const std::function<bool(const std::string&)>& run_may_change);
// From the same output: every program the repository's own configuration names for git to start
// (signing programs, credential helpers, merge drivers) pinned to the user's own value (a scope
// the repository cannot write) or git's default, and the settings that steer where and how git
// connects over HTTP the same way. A remote's upload and receive programs are never read: every
// fetch and push of ours names git's own.
std::vector<std::string> program_options_from_config(std::string_view z_output);

// The programs git starts by a single key (lowercase, as `git config` lists it), and what runs
// when the user's own configuration names none.
struct ProgramKey {
  std::string_view key;
  std::string_view fallback;
};
inline constexpr ProgramKey pinned_programs[] = {
    {"gpg.program", "gpg"},          {"gpg.openpgp.program", "gpg"},          {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"}, {"gpg.ssh.defaultkeycommand", "false"}, {"core.alternaterefscommand", ""},
};

// A prepared gh with the engine's search PATH and no prompts, or nothing when gh is not found.
std::optional<process::Command> gh_command();
// Whether gh reports a signed-in account; the answer is kept for 300 seconds.
rt::Task<bool> gh_auth_status();

// The same two with an explicit search path and cache, for tests.
struct GhAuthCache {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> probed_at;
  bool answer = false;
};
std::optional<process::Command> gh_command_in(const std::string& search_path);
rt::Task<bool> gh_auth_status_in(GhAuthCache& cache, std::string search_path);

}  // namespace pellakin::coding_git

#pragma once
// Which git of the engine's runs where, and with what: one record for each place a git of the
// engine's starts from (and a hook, which git would start), read by whatever prepares that git
// (coding_git's builders, its hooks and the relay's ancestry walk) and by the walls it starts in
// (Core::git_confinement). The house plan's git table says why each place is what it is.
#include <array>
#include <string_view>

namespace pellakin::core {

struct GitPlace {
  // Where it runs where a sandboxed run may write the folder. Where none may, it is the engine's
  // own child (`outside` says with what); where the agents' records cannot be read, nothing starts.
  enum class Walls {
    engine_child,  // the engine's own child all the same: it writes nothing a run reads and starts
                   // nothing of the repository's
    engine_step,   // the engine's own step: the user's view, writes bounded by the runs' walls and
                   // the grants below, no code of a run's
    run_step,      // a run's step: inside the runs' walls, with nothing of the user's
  };
  // What it is given where no walls hold the folder.
  enum class Outside {
    engine_child,  // the engine's own child with the same options and environment; nothing needs
                   // granting, and git asks the user's own credential helpers as their git would
    users_own,     // the user's own environment, their agents' sockets among it (a hook: the
                   // user's own code, run as the user's git would run it)
  };
  enum class Environment {
    engine_git,   // the recorded checkout named outright; no prompt, editor, pager, replacements,
                  // nor a git location, configuration or ssh command of the engine's environment
    hook,         // the user's login search path and no git location or setting of the engine's
    object_walk,  // one repository's objects named, no configuration of the user's or the
                  // machine's, no replacements, grafts, prompts or lazy fetch
  };
  enum class Credential {
    none,         // git's helpers as the configuration has them: nothing it does asks for one
    emptied,      // git's helper list emptied: no credential at all
    handed_over,  // the user's, asked by the engine outside and answered over descriptor 3 for the
                  // remote's hosts only (credential_handover); emptied where none is http(s)
  };
  enum class Filters {
    pinned,     // the caller's leading options hold git_filter_config's pins (a run's repository's
                // filters off, the repository's programs pinned to the user's)
    users_lfs,  // besides, the user's git-lfs driver named on the command line (users_lfs_filter_options)
    none,       // no pin of the engine's reaches it (it runs its own git, or reads objects only)
  };
  enum class Agents {
    users,                  // the host's sockets: the user's ssh agent and signing agent
    users_and_known_hosts,  // and the user's known_hosts writable, as their ssh appends to it
    none,                   // no ssh or signing agent (SSH_AUTH_SOCK, GPG_AGENT_INFO out)
  };

  std::string_view name;
  Walls walls = Walls::engine_child;
  Outside outside = Outside::engine_child;
  Environment environment = Environment::engine_git;
  // It may talk to a remote; every other is given no transport (GIT_ALLOW_PROTOCOL naming none,
  // GIT_NO_LAZY_FETCH), so no lazy fetch runs a program a repository names.
  bool transport = false;
  Credential credential = Credential::none;
  Filters filters = Filters::pinned;
  Agents agents = Agents::users;
  // What an engine's step may write besides what the runs may (a run's step writes only that;
  // the builders grant a caller's folder only as these say):
  bool checkpoint_folder = false;  // the engine's checkpoint folder (its private index copies)
  bool command_folders = false;    // the folders the command makes or removes (a worktree, a bundle's)
  bool local_remote = false;       // a local remote of the user's that no run may write (its Push)
  bool gnupg_folder = false;       // the user's GnuPG folder and its agent's socket folder (signing)
};

// The places, as the plan's table lists them. Git itself runs no hook in any of them
// (core.hooksPath=/dev/null): every hook of a press is a step of its own (`hook`).
namespace git_places {
using W = GitPlace::Walls;
using A = GitPlace::Agents;
using C = GitPlace::Credential;

// Status, diffs, logs, ref and configuration lookups.
inline constexpr GitPlace read{.name = "read"};
// Writes of the repository's configuration, worktree prunes.
inline constexpr GitPlace config_write{.name = "config write"};
// Staging, checkpoints' writes, worktree add and remove.
inline constexpr GitPlace engine_write{
    .name = "engine write", .walls = W::engine_step, .checkpoint_folder = true, .command_folders = true};
// The Commit, which may sign.
inline constexpr GitPlace commit{
    .name = "commit", .walls = W::engine_step, .checkpoint_folder = true, .gnupg_folder = true};
// Push, Fetch, a clone, ls-remote and the sync's transport to the user's remotes.
inline constexpr GitPlace transport{.name = "transport",
                                    .walls = W::engine_step,
                                    .transport = true,
                                    .credential = C::handed_over,
                                    .agents = A::users_and_known_hosts,
                                    .checkpoint_folder = true,
                                    .local_remote = true};
// A Push to a local remote a run may write: its hooks run at the push.
inline constexpr GitPlace run_transport{
    .name = "run transport", .walls = W::run_step, .transport = true, .credential = C::emptied, .agents = A::none};
// The Commit's git-lfs clean in a repository a run made.
inline constexpr GitPlace run_lfs_clean{
    .name = "run lfs clean", .walls = W::run_step, .filters = GitPlace::Filters::users_lfs, .agents = A::none};
// Every hook of a press; one may fetch (the `pre-commit` framework's first clone of a `repo:`).
inline constexpr GitPlace hook{.name = "hook",
                               .walls = W::run_step,
                               .outside = GitPlace::Outside::users_own,
                               .environment = GitPlace::Environment::hook,
                               .transport = true,
                               .filters = GitPlace::Filters::none,
                               .agents = A::none};
// The git relay's ancestry walk of a push (`git cat-file --batch`).
inline constexpr GitPlace relay_walk{.name = "relay walk",
                                     .walls = W::run_step,
                                     .environment = GitPlace::Environment::object_walk,
                                     .filters = GitPlace::Filters::none,
                                     .agents = A::none};

inline constexpr std::array all = {&read,          &config_write,  &engine_write, &commit,    &transport,
                                   &run_transport, &run_lfs_clean, &hook,         &relay_walk};
}  // namespace git_places

}  // namespace pellakin::core

#pragma once
// The sandbox request: every folder a profile names, gathered once from the engine's state, the
// agent and the environment, all canonical. The profile builders read nothing else.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::sandbox {

// The agent's relation to the service connector.
enum class AgentClass { ConnectorCoding = 0, ConnectorOther = 1, Local = 2 };

// A git folder the engine recorded for one of the agent's folders when it was chosen (or for the
// worktree it made), all canonical.
struct RecordedGitFolder {
  std::string folder;      // the chosen folder (the workspace, an extra folder, a worktree)
  std::string git_dir;     // its checkout's own git folder
  std::string common_dir;  // the repository's shared git folder
  bool operator==(const RecordedGitFolder&) const = default;
};

// What the sandbox reads of an agent record; the caller copies it from the full record.
struct SandboxAgent {
  std::string id;
  std::string provider;
  std::string workspace;
  std::vector<std::string> extra_dirs;
  std::optional<std::string> browser_profile;
  std::string access;           // "readonly", "ask", "edit" or "full"
  bool coding_enabled = false;  // coding.enabled
  bool coding_sandbox = false;  // coding.sandbox
  // The recorded git folders of the workspace and extra folders (agent::recorded_git). A folder
  // with no entry gets only a ".git" folder directly inside it, never what a gitfile or
  // "commondir" names: a run can write those.
  std::vector<RecordedGitFolder> recorded_git;
  // The folders of every other agent: one that lies inside this agent's folders is kept in
  // place (a run may write in it, never move or replace it).
  std::vector<std::string> other_agents_folders;
  // An agent-protocol program whose access walls its runs: they and its steps are walled as a
  // local sandboxed agent's, whatever its coding settings say.
  bool protocol_walled = false;
};

// How many folders below a root are looked through for git repositories before the walls give up
// (and the run does not start).
inline constexpr std::size_t kMostSearchedFolders = 100000;

// The engine-side inputs: the data folder and the process environment. `from_process` reads the
// real ones; tests fill the fields themselves.
struct SandboxEnv {
  std::string data_dir;
  std::optional<std::string> home;               // HOME
  std::optional<std::string> tmpdir;             // TMPDIR
  std::optional<std::string> claude_config_dir;  // CLAUDE_CONFIG_DIR
  std::optional<std::string> codex_home_dir;     // CODEX_HOME
  std::optional<std::string> gnupg_home;         // GNUPGHOME
  std::optional<std::string> data_home;          // XDG_DATA_HOME
  std::optional<std::string> state_home;         // XDG_STATE_HOME
  std::optional<std::string> config_home;        // XDG_CONFIG_HOME
  std::string login_path;                        // the engine's PATH value for children
  std::string user_login_path;                   // the user's login shell's PATH (login_shell_search_path)
  std::optional<std::string> engine_program;     // the running engine executable
  // The agent programs the engine starts outside every wall (claude, codex, each agent protocol
  // program's command and scripts), as their turns find them: held wherever a run may write.
  std::vector<std::string> agent_programs;
  // What a launch shows its run besides the agent program (its MCP servers' commands and the
  // files they are given), which the user's claude and agents without walls start too: held where
  // it lies in a temporary folder.
  std::vector<std::string> shown_programs;
  // The system's temporary folders, which every profile leaves writable.
  std::vector<std::string> system_temp_folders = default_temp_folders();
  // The sandbox program that profiles are checked with and programs started through.
  std::string sandbox_program;
  // The user's lock folder (user_lock_folder), which no run sees.
  std::optional<std::string> lock_folder;
  std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
  // The ports of this computer the engine and the user's agents connect to as to the user's own
  // servers (an MCP server's or the decision service's address on this computer).
  std::vector<uint16_t> peer_ports;
  std::size_t most_searched_folders = kMostSearchedFolders;

  static SandboxEnv from_process(std::string data_dir);
  static std::vector<std::string> default_temp_folders();
};

struct SandboxRequest {
  std::string agent_id;                             // whose attachments the run reads
  // Whose layers of the home the run writes in (cache_layers.hpp): the agent's own, or for a step
  // whose walls several agents share, theirs together (sorted, each once), a layer that no run
  // of fewer or other agents reads.
  std::vector<std::string> layer_agents;
  std::string home;                                 // H
  // The user's GnuPG folder where GNUPGHOME names one other than the home's ".gnupg": hidden as
  // that one is.
  std::optional<std::string> gnupg_folder;
  // The user's configuration folder where XDG_CONFIG_HOME names one other than the home's
  // ".config": git, systemd, the desktop's session and the shells read it instead, so what is held
  // or hidden under ".config" is held or hidden there too (home_places).
  std::optional<std::string> config_folder;
  // Codex's folder where CODEX_HOME names one other than the home's ".codex": its sign-in lies
  // there, hidden as that one is.
  std::optional<std::string> codex_folder;
  std::string data_folder;                          // D
  // The desktop application's folder where the desktop keeps it on Linux (XDG_DATA_HOME's, else
  // the home's `.local/share`): hidden and read-only as the data folder is.
  std::string desktop_folder;
  // Its log folder (XDG_STATE_HOME's, else the home's `.local/state`): the same. The desktop
  // appends to the log through whatever the name leads to, so no run may change what it is.
  std::string desktop_log_folder;
  // The user's lock folder: hidden and read-only as the data folder is.
  std::optional<std::string> lock_folder;
  // The container tools' registry logins there at the request (container_logins): hidden as the
  // home's credential files are.
  std::vector<std::string> container_logins;
  std::vector<std::string> roots;                   // R
  // The roots a run reads but never writes: the agent's folders where its access is "readonly"
  // (hold_folders_for_access). The agent program's own read-only sandbox does not hold inside
  // our walls, whose write supervisor carries intercepted writes out itself.
  std::vector<std::string> read_only_roots;
  // The sockets the agent's folders name by themselves (a database's in /tmp): reachable, as a
  // root's are.
  std::vector<std::string> sockets;
  std::vector<std::string> temp_folders;            // T
  // The engine's TMPDIR where it is a folder of its own (not a system temporary folder, nor one
  // holding one, the home, a root or a link the data folder is named by, nor inside a root): each run gets an empty one of its own
  // there, as it does /tmp, so that no run reads what another or the host keeps in it.
  std::vector<std::string> own_temp_folders;
  // The engine's TMPDIR where it holds the home or a link the data folder is named by (and lies
  // in no root): shown from the host, since what lies there is the user's (a remote, the home),
  // but written only where another rule grants it (the home's layer and holds, a root); the
  // run's own temporary folder is then its /tmp.
  std::vector<std::string> shown_temp_folders;
  // Ports no run may listen on (SandboxEnv::peer_ports): where the user's server is down, a run
  // listening there would be handed what the engine and the agents without walls send it, and
  // answer them.
  std::vector<uint16_t> refused_listen_ports;
  std::vector<std::string> git_folders;             // G
  // The git folders of G that are their repository's own and that git finds by place (the
  // recorded ones and those found below a root, not a root's unrecorded top): their "commondir"
  // is made before the run, naming the folder itself.
  std::vector<std::string> own_git_folders;
  // The gitfiles below the roots (a submodule's or a worktree's ".git"): held as git folders are.
  std::vector<std::string> gitfiles;
  // Why the walls cannot hold every repository below the roots (a root too large to search
  // through): the run does not start, with this sentence.
  std::optional<std::string> unheld;
  std::vector<std::string> tool_folders;            // X
  // The folders the engine's or the user's shell finds programs in that lie in a root (not the
  // broad profile's, whose tool folders hold them): written by no run.
  std::vector<std::string> program_folders;
  // The engine's own program folders and the install above them, where no root or home lies in
  // them: written by no run.
  std::vector<std::string> engine_folders;
  // Other agents' folders inside the roots: kept in place, never moved or replaced by a run.
  std::vector<std::string> kept_folders;
  // The index, HEAD and checked-out branch's ref of every other checkout of the workspace's
  // repository whose work tree no root holds (its own checkout, where the workspace is a
  // worktree, and its other worktrees): written by no run (the user's `git checkout -- file`
  // there would take what a run staged, and its HEAD be a commit of the run's).
  // The branch's ref is made loose before the run where only packed-refs holds it.
  std::vector<std::string> other_checkout_files;
  // The operation state git would find in those checkouts' git folders (a merge's head, a
  // rebase's folder: operation_state_names.hpp), there or not: a run makes none (the user's next
  // commit there would be a merge bringing in the run's commit) and writes none there is, the
  // user's own, made before the run or while it runs. So are the logs of their HEADs and
  // checked-out branches, their ORIG_HEAD and FETCH_HEAD, which their git takes as their past (`git
  // checkout -`, `HEAD@{1}`, `git reset --hard ORIG_HEAD`, `git merge FETCH_HEAD`).
  std::vector<std::string> other_checkout_operations;
  std::optional<std::string> claude_config_folder;  // C
  // A codex run's own folder (CODEX_HOME, else ~/.codex): its sign-in, settings and sessions,
  // which every other run is kept out of; its sign-in stays the host's (held, never layered).
  std::optional<std::string> codex_home;
  std::optional<std::string> mcp_config_file;       // M, set by the launch
  std::optional<std::string> engine_program;        // K, not set for local agents
  bool broad = false;
  bool full_access = false;  // set by the callers
  AgentClass agent_class = AgentClass::Local;
  // What the engine keeps for the agent's own runs is theirs to reach: a local run's launch files,
  // its agent's attachments and the engine's bridge socket. A step of the user's own code (a
  // hook) needs none of them.
  bool engine_reach = true;
};

// The loose ref file of the branch `git_folder`'s HEAD names, in `common` (a worktree's refs are
// its repository's) or else `git_folder` itself (which may not exist: the branch packed, or not
// made yet), or none where HEAD is detached or names no plain branch.
std::optional<std::string> checked_out_branch_file(const std::string& git_folder, const std::string& common = {});

// The user's folders of `env` that every profile hides: the home, GnuPG's, the data folder, the
// desktop's data and log folders, the lock folder.
void place_users_folders(const SandboxEnv& env, SandboxRequest& req);

// Where the user's programs find `name` (relative to the home): the home's, and for a name under
// ".config" the same name in the request's configuration folder too.
std::vector<std::string> home_places(const SandboxRequest& req, std::string_view name);
template <class Names>
std::vector<std::string> home_places(const SandboxRequest& req, const Names& names) {
  std::vector<std::string> out;
  for (std::string_view name : names)
    for (auto& place : home_places(req, name)) out.push_back(std::move(place));
  return out;
}

// Never fails: a lookup that finds nothing leaves its field empty.
SandboxRequest build_sandbox_request(const SandboxEnv& env, const SandboxAgent& agent, AgentClass agent_class,
                                     const std::optional<std::string>& extra_folder, bool broad_wish);

// For an agent's own run (never an engine step's walls): where the agent's access is "readonly",
// every root but those the engine keeps for the agent in its data folder (its browser profile)
// becomes read-only.
void hold_folders_for_access(SandboxRequest& req, const SandboxAgent& agent);

// The walls of a step that code any of several agents' runs could have written may run in: what
// every one of `requests` lets a run write or reach (the roots' and the sockets' intersection), with what any of them
// holds (git, kept, program and engine folders), broad or with full access only when all are,
// hiding what any hides (the class that hides the most), an agent's own attachments only when
// all are one agent's, what the engine keeps for runs only when all reach it, and the layers of
// all their agents together. The first request alone when it is the only one; empty input gives
// an empty request.
SandboxRequest narrowest_request(const std::vector<SandboxRequest>& requests);

// The git folders a run in `folder` may use: the record's for that folder, else a ".git" folder
// (not a link, not a gitfile) directly inside it; nothing otherwise.
std::optional<RecordedGitFolder> git_folders_of(const SandboxAgent& agent, const std::string& folder);

// The value when it is set, not empty and absolute.
std::optional<std::string> absolute_env_path(const std::optional<std::string>& value);

// The user's GnuPG folder, as gpg finds it: the one GNUPGHOME names when absolute, else the
// home's ".gnupg"; none with neither.
std::optional<std::string> users_gnupg_folder(const std::optional<std::string>& gnupg_home,
                                              const std::optional<std::string>& home);

}  // namespace pellakin::sandbox

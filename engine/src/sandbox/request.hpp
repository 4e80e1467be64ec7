#pragma once
// The sandbox request: every folder a profile names, gathered once from the engine's state, the
// agent and the environment, all canonical. The profile builders read nothing else.
#include <optional>
#include <string>
#include <vector>

namespace pellakin::sandbox {

// The agent's relation to the service connector.
enum class AgentClass { ConnectorCoding = 0, ConnectorOther = 1, Local = 2 };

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
};

// The engine-side inputs: the data folder and the process environment. `from_process` reads the
// real ones; tests fill the fields themselves.
struct SandboxEnv {
  std::string data_dir;
  std::optional<std::string> home;               // HOME
  std::optional<std::string> tmpdir;             // TMPDIR
  std::optional<std::string> claude_config_dir;  // CLAUDE_CONFIG_DIR
  std::string login_path;                        // the engine's PATH value for children
  std::optional<std::string> engine_program;     // the running engine executable
  // The system's temporary folders, which every profile leaves writable.
  std::vector<std::string> system_temp_folders = default_temp_folders();
  // The sandbox program that profiles are checked with and programs started through.
  std::string sandbox_program;
  // The folder the engine's processes share with every run (shared_run_folder), writable inside.
  std::optional<std::string> shared_folder;

  static SandboxEnv from_process(std::string data_dir);
  static std::vector<std::string> default_temp_folders();
};

struct SandboxRequest {
  std::string home;                                 // H
  std::string data_folder;                          // D
  std::vector<std::string> roots;                   // R
  std::vector<std::string> temp_folders;            // T
  std::vector<std::string> git_folders;             // G
  std::vector<std::string> tool_folders;            // X
  std::optional<std::string> claude_config_folder;  // C
  std::optional<std::string> mcp_config_file;       // M, set by the launch
  std::optional<std::string> engine_program;        // K, not set for local agents
  bool broad = false;
  bool full_access = false;  // set by the callers
  AgentClass agent_class = AgentClass::Local;
};

// Never fails: a lookup that finds nothing leaves its field empty.
SandboxRequest build_sandbox_request(const SandboxEnv& env, const SandboxAgent& agent, AgentClass agent_class,
                                     const std::optional<std::string>& extra_folder, bool broad_wish);

// The repository folder that holds the hooks and configuration of the checkout at `path` (the
// main repository's ".git" for a worktree), canonical; nothing outside a checkout.
std::optional<std::string> git_common_folder(const std::string& path);

// The value when it is set, not empty and absolute.
std::optional<std::string> absolute_env_path(const std::optional<std::string>& value);

}  // namespace pellakin::sandbox

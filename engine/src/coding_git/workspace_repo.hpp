#pragma once
// Which GitHub repository a run's workspace belongs to: its origin, else the one the service
// configured for the agent, else (for the service's Dev agents, once per engine process) a new
// private repository made with gh from what the workspace holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::coding_git {

inline constexpr std::string_view dev_repo_commit_message = "Created by the Dev agent in Corvessa";
inline constexpr std::string_view dev_repo_readme = "Code written by the Dev agent in Corvessa.\n";

// Appends a note of the run for the service connector.
void add_run_note(core::Core& core, int64_t task_id, std::string text);

// Whether the revision exists; the error when git cannot run.
rt::Task<Result<bool>> git_rev_exists(std::string folder, std::vector<std::string> leading, std::string revision);

// The `repo` the service configured for the agent, or none.
std::optional<std::string> connector_agent_repo(sqlite::Database& db, const std::string& agent_id);

// gh at `gh_path` in `folder` with the child search path and no prompts.
process::Command gh_workspace_command(const std::string& gh_path, const std::string& search_path,
                                      const std::string& folder, const std::vector<std::string>& args);

// `gh repo create {name} --private`, run outside every repository: gh only makes it (any git it
// ran would see a folder a run may write, outside the engine's walls). The new repository's web
// address, or the reason it failed.
rt::Task<Result<std::string>> gh_repo_create(std::string gh_path, std::string search_path, std::string name);

// "corvessa-dev-" and the first 8 characters of the agent's service id.
std::string dev_repo_name(std::string_view remote_id);

// Untracked, not ignored files whose names say they hold secrets (".env", keys, credentials).
bool secret_file_name(std::string_view path);

// The repository's web address for the run, or none; failures of a creation become run notes.
rt::Task<std::optional<std::string>> workspace_sync(core::CorePtr core, agent::Agent agent, int64_t task_id,
                                                    std::string workspace, bool creation_allowed);

}  // namespace pellakin::coding_git

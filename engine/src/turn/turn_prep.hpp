#pragma once
// The small steps that prepare a provider turn: refusing a start the connector's rules forbid,
// creating the repository of a connector coding agent's workspace, recording the run in
// progress on the agent, the lean copy of an agent for spoken requests, and the options (effort,
// extra folders, service tier) the agent program starts with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::approvals {
struct WallVerdict;
}

namespace pellakin::turn {

inline constexpr std::string_view folder_gone_refusal =
    "That project folder is no longer on this computer's list. Add it again on the Dev page.";
// The identity written into a new workspace repository when the user's git sets none.
inline constexpr std::string_view workspace_git_name = "Dev";
inline constexpr std::string_view workspace_git_email = "dev@workspace.invalid";

// The coding wall's refusal, as "{} Nothing was started.".
std::optional<std::string> coding_wall_refusal(core::Core& core, const agent::Agent& agent);
// The project-folder checks of a connector agent, as "{} Nothing was started.".
std::optional<std::string> dev_folder_refusal(core::Core& core, const agent::Agent& agent);
// A walled claude program cannot renew its own sign-in: the engine renews it before the start.
bool engine_renews_claude_sign_in(const approvals::WallVerdict& wall);
// A connector coding agent's workspace inside the data folder's "workspaces" becomes a git
// repository with a name and address for its commits. Silent on every failure.
void prepare_agent_workspace(core::Core& core, const agent::Agent& agent);
// Stores {provider, model, effort} as the agent's active run and announces the agent.
void record_active_run(core::Core& core, const agent::Agent& agent, const std::optional<std::string>& provider_model);

agent::Agent lean_agent_copy(const agent::Agent& agent);

// A service agent's copy for one task: computer use as the task's handed-over run was granted it
// (on only while nothing is missing on this computer), off for a task without a grant; none for
// other agents and when neither the grant nor the agent's own setting turns it on.
std::optional<agent::Agent> computer_task_variant(core::Core& core, const agent::Agent& agent, int64_t task_id);
// A spoken request to the built-in claude program while the lean voice setting is on; false on
// any failure to resolve the provider or read the settings.
bool voice_lean_run(core::Core& core, std::string_view provider, const run::Task& task);

struct TurnOptions {
  std::vector<std::string> extra_dirs;  // the agent's extra folders that exist
  std::optional<std::string> effort;
  std::optional<std::string> service_tier;
};
// The caller holds the database lock.
TurnOptions resolve_turn_options(sqlite::Database& db, const agent::Agent& agent);

// Above "high" stays, anything else becomes "high".
std::string raise_effort_for_plan(const std::optional<std::string>& effort);
std::optional<std::string> choose_task_effort(const agent::Agent& agent, const std::optional<std::string>& task_effort,
                                              bool exact);
std::optional<std::string> voice_effort(const std::optional<std::string>& effort, bool lean,
                                        std::string_view assistant_effort);

enum class Attendance { attended = 0, unattended = 1, spoken = 2 };
Attendance turn_attendance(core::Core& core, const run::Task& task, const TurnInput& input, bool lean);

// The task's no-secrets flag, or a support ticket by its prompt.
bool no_secrets_run(core::Core& core, const run::Task& task);

}  // namespace pellakin::turn

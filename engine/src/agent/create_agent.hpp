#pragma once
// Creating an agent: the request, its checks, the stored row and the `create_agent` command.
// Every place that makes agents (the command, the Tarnwick import, team tools, duplication, the
// connector's hand-over) goes through create_agent_record; it publishes no event.
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

struct NewAgent {
  std::string name;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> workspace;
  std::optional<std::string> access;
  std::optional<std::string> persona;
  std::optional<bool> collab;
  std::optional<BackupInput> backup_models;
  std::optional<std::string> effort;
  std::optional<bool> fast_mode;
  // The access of the agent asking on its own behalf (team tools, connector); none for the
  // owner. Such an agent gets at most that access, and never "full".
  std::optional<std::string> requested_by_access;
  // A walled run's teammate: it works in its maker's workspace, with the git record the engine
  // keeps for it (never read again from a tree the run may have written), as a coding agent whose
  // runs are sandboxed. `workspace` is then left unread.
  std::optional<FolderGit> walled_in;
  // What the run that wrote `persona` reached (none: the user's words); never a command's argument.
  std::optional<int64_t> persona_writer_reach;
};

// Checks the request, creates the workspace folder, stores the row with its default MCP servers
// and savers, starts the run queue and returns the stored agent. Takes the database lock itself.
Result<Agent> create_agent_record(const core::CorePtr& core, const NewAgent& request);

// The workspace as it is stored, or the reason it is refused: an absolute path that is not the
// root, not a system folder and neither inside nor around the data folder.
Result<std::string> check_workspace(const std::filesystem::path& data_dir, const std::string& workspace);

inline constexpr auto create_agent_args = dispatch::arg_fields<NewAgent>({
    dispatch::arg<&NewAgent::name>("name", dispatch::TextUse::system),
    dispatch::arg<&NewAgent::provider>("provider"),
    dispatch::arg<&NewAgent::model>("model", dispatch::TextUse::argument),
    dispatch::arg<&NewAgent::workspace>("workspace", dispatch::TextUse::system),
    dispatch::arg<&NewAgent::access>("access"),
    dispatch::arg<&NewAgent::persona>("persona", dispatch::TextUse::argument),
    dispatch::arg<&NewAgent::collab>("collab"),
    dispatch::record_arg<&NewAgent::backup_models, read_backup_input>("backup_models"),
    dispatch::arg<&NewAgent::effort>("effort"),
    dispatch::arg<&NewAgent::fast_mode>("fast_mode"),
});
Result<dispatch::BlockingJob> create_agent_command(const dispatch::CommandContext& ctx, NewAgent request);

}  // namespace pellakin::agent

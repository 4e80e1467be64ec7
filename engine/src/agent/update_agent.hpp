#pragma once
// Changing an existing agent's settings (`update_agent`), with what each change brings along:
// sessions handed over on a provider switch, grants revoked with the access, new sessions when
// the instructions change, and the notes in the agent's main chat.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

// Every field but the id is optional; an absent one leaves the agent's value unchanged.
struct AgentUpdate {
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> access;
  std::optional<std::string> persona;
  std::optional<bool> collab;
  bool reset_session = false;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<bool> pinned;
  std::optional<bool> hidden;
  std::optional<int64_t> section_id;  // 0 takes the agent out of its section
  std::optional<std::string> avatar_seed;
  std::optional<BackupInput> backup_models;
  std::optional<std::string> provider;
  std::optional<std::string> effort;
  std::optional<bool> fast_mode;
  std::optional<std::string> notify;
  std::optional<bool> plan_first;
};

// What an update did to the stored row besides the columns it wrote, for the steps after it.
struct UpdateEffects {
  bool provider_changed = false;
  std::string old_provider;
  bool delete_main_session = false;
  std::optional<std::string> access;
  bool model_moved = false;  // provider or model differs from before
};

// The update's checks and writes, under the database lock the caller holds. Each check is
// judged on the row as stored merged with the update, so updates applied one after another
// never store a pair that one update naming both would be refused.
Result<Agent> update_agent_row(sqlite::Database& db, const std::string& id, const AgentUpdate& update,
                               UpdateEffects& effects);

// The whole update after argument reading: checks, the one row write, notes and the agent event.
// Nothing of the row is written unless every check passed.
Result<Agent> apply_agent_update(const core::CorePtr& core, const std::string& id, const AgentUpdate& update);

// The agent an update is for, and the update.
struct UpdateAgentCall : AgentUpdate {
  std::string id;
};
inline constexpr auto update_agent_args = dispatch::arg_fields<UpdateAgentCall>({
    dispatch::arg<&UpdateAgentCall::id, UpdateAgentCall>("id", dispatch::TextUse::system),
    dispatch::arg<&AgentUpdate::name, UpdateAgentCall>("name", dispatch::TextUse::system),
    dispatch::arg<&AgentUpdate::model, UpdateAgentCall>("model", dispatch::TextUse::argument),
    dispatch::arg<&AgentUpdate::access, UpdateAgentCall>("access"),
    dispatch::arg<&AgentUpdate::persona, UpdateAgentCall>("persona", dispatch::TextUse::argument),
    dispatch::arg<&AgentUpdate::collab, UpdateAgentCall>("collab"),
    dispatch::arg<&AgentUpdate::reset_session, UpdateAgentCall>("reset_session", dispatch::ArgNeed::optional),
    dispatch::arg<&AgentUpdate::title, UpdateAgentCall>("title"),
    dispatch::arg<&AgentUpdate::description, UpdateAgentCall>("description"),
    dispatch::arg<&AgentUpdate::pinned, UpdateAgentCall>("pinned"),
    dispatch::arg<&AgentUpdate::hidden, UpdateAgentCall>("hidden"),
    dispatch::arg<&AgentUpdate::section_id, UpdateAgentCall>("section_id"),
    dispatch::arg<&AgentUpdate::avatar_seed, UpdateAgentCall>("avatar_seed"),
    dispatch::record_arg<&AgentUpdate::backup_models, read_backup_input, UpdateAgentCall>("backup_models"),
    dispatch::arg<&AgentUpdate::provider, UpdateAgentCall>("provider"),
    dispatch::arg<&AgentUpdate::effort, UpdateAgentCall>("effort"),
    dispatch::arg<&AgentUpdate::fast_mode, UpdateAgentCall>("fast_mode"),
    dispatch::arg<&AgentUpdate::notify, UpdateAgentCall>("notify"),
    dispatch::arg<&AgentUpdate::plan_first, UpdateAgentCall>("plan_first"),
});
Result<dispatch::BlockingJob> update_agent_command(const dispatch::CommandContext& ctx, UpdateAgentCall call);

}  // namespace pellakin::agent

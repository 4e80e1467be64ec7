#pragma once
// Changing an existing agent's settings (`update_agent`), with what each change brings along:
// sessions handed over on a provider switch, grants revoked with the access, new sessions when
// the instructions change, and the notes in the agent's main chat.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/field_checks.hpp"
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

// The whole update after argument reading: checks, the one row write, notes and the agent event.
// Nothing of the row is written unless every check passed.
Result<Agent> apply_agent_update(const core::CorePtr& core, const std::string& id, const AgentUpdate& update);

// The command's declared arguments, from the field list that fills its request.
std::span<const dispatch::ArgSpec> update_agent_args();
Result<dispatch::BlockingJob> update_agent_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::agent

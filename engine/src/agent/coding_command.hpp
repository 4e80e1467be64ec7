#pragma once
// `set_agent_coding`: replaces an agent's whole coding configuration after checking and
// normalising every field, and turns on model routing the first time coding is switched on.
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent/agent_patch_command.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

// The record as it is stored, or the first field's refusal.
Result<AgentCoding> validate_agent_coding(AgentCoding coding);
Result<Agent> set_agent_coding(core::Core& core, const std::string& agent_id, const AgentCoding& coding);
// Writes a checked record under the database lock; nothing, and none written, where the agent's
// folder is no longer `judged_in`, the one its check command was judged in.
Result<std::optional<Agent>> store_agent_coding_row(sqlite::Database& db, const std::string& agent_id,
                                                    const AgentCoding& coding,
                                                    const std::optional<std::string>& judged_in);

inline constexpr auto set_agent_coding_args = agent_patch_args<AgentCoding, read_sent_agent_coding>("agent_id", "coding");
Result<dispatch::BlockingJob> set_agent_coding_command(const dispatch::CommandContext& ctx, AgentPatch<AgentCoding> r);

}  // namespace pellakin::agent

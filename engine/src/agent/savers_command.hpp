#pragma once
// `set_agent_savers`: changes some of an agent's token savers, checks the merged record and notes
// which settings the owner set.
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/agent/agent_patch_command.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

struct SaversPatch {
  std::optional<std::string> brevity;
  std::optional<bool> cheap_subagents;
  std::optional<std::string> route;
};

// An object of the three optional keys, or an array of exactly three values.
Result<SaversPatch> read_savers_patch(const Json& value);
Result<Agent> set_agent_savers(core::Core& core, const std::string& id, const SaversPatch& patch);

inline constexpr auto set_agent_savers_args = agent_patch_args<SaversPatch, read_savers_patch>("id", "patch");
Result<dispatch::BlockingJob> set_agent_savers_command(const dispatch::CommandContext& ctx, AgentPatch<SaversPatch> r);

}  // namespace pellakin::agent

#pragma once
// `set_agent_computer`: changes some of an agent's computer-use settings, normalises and checks
// the merged record and stores it whole.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/agent/agent_patch_command.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

struct ComputerPatch {
  std::optional<bool> enabled;
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> allow_apps;
  std::optional<uint32_t> max_steps;
  std::optional<bool> voice_confirm, show_cursor, physical_input, yield_to_user, decision_assist;
};

// An object of the nine optional keys, or an array of exactly nine values (null keeps a field).
Result<ComputerPatch> read_computer_patch(const Json& value);
// The merged record normalised, or the refusal; `was_enabled` is the stored switch.
Result<AgentComputer> merge_computer_patch(const AgentComputer& stored, const ComputerPatch& patch,
                                           const std::string& provider);
Result<Agent> set_agent_computer(core::Core& core, const std::string& id, const ComputerPatch& patch);

inline constexpr auto set_agent_computer_args = agent_patch_args<ComputerPatch, read_computer_patch>("id", "patch");
Result<dispatch::BlockingJob> set_agent_computer_command(const dispatch::CommandContext& ctx, AgentPatch<ComputerPatch> r);

}  // namespace pellakin::agent

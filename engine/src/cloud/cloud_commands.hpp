#pragma once
// The owner's cloud commands: an agent's cloud limits, the account and the engine's boxes, and
// deleting every box of the engine.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/result.hpp"
#include "engine/src/agent/agent_patch_command.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/cloud/veskel_backend.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::cloud {

// Each field optional: absent or null leaves the stored value.
struct CloudPatch {
  std::optional<bool> enabled;
  std::optional<std::string> provider;
  std::optional<uint32_t> max_boxes;
  std::optional<uint32_t> max_minutes;
  std::optional<std::vector<std::string>> secrets;
  std::optional<bool> key_consent;
};
// An object, or the six values as an array.
Result<CloudPatch> read_cloud_patch(const Json& value);

// The checked settings applied to the agent; takes the database lock for the whole change.
Result<agent::Agent> set_agent_cloud_blocking(core::Core& core, const std::string& agent_id, const CloudPatch& patch);

// The cloud_status reply built from what the tool listed (boxes oldest first).
Json cloud_status_boxes(core::Core& core, const std::vector<CloudBoxInfo>& boxes, int64_t now_ms);

inline constexpr auto set_agent_cloud_args = agent::agent_patch_args<CloudPatch, read_cloud_patch>("agent_id", "cloud");
Result<dispatch::BlockingJob> set_agent_cloud_command(const dispatch::CommandContext& ctx, agent::AgentPatch<CloudPatch> r);
rt::Task<dispatch::CommandReply> cloud_status_command(dispatch::CommandContext ctx, dispatch::Args);
rt::Task<dispatch::CommandReply> cloud_kill_all_command(dispatch::CommandContext ctx, dispatch::Args);

}  // namespace pellakin::cloud

#pragma once
// Two per-agent settings commands: the prompt-cache lifetime of its runs and the folders it may
// use besides its workspace.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::agent {

Result<Agent> set_agent_cache_ttl(core::Core& core, const std::string& id, const std::optional<std::string>& cache_ttl);
// Each folder absolute, existing, outside the data folder and not taken twice; stored in its
// canonical form.
Result<Agent> set_agent_dirs(core::Core& core, const std::string& id, const std::vector<std::string>& dirs);

struct SetAgentCacheTtlRequest {
  std::string id;
  std::optional<std::string> cache_ttl;
};
inline constexpr auto set_agent_cache_ttl_args = dispatch::arg_fields<SetAgentCacheTtlRequest>({
    dispatch::arg<&SetAgentCacheTtlRequest::id>("id", dispatch::TextUse::system),
    dispatch::arg<&SetAgentCacheTtlRequest::cache_ttl>("cache_ttl"),
});
Result<dispatch::BlockingJob> set_agent_cache_ttl_command(const dispatch::CommandContext& ctx,
                                                          SetAgentCacheTtlRequest r);

Result<dispatch::BlockingJob> set_agent_dirs_command(const dispatch::CommandContext& ctx, dispatch::AgentNamesRequest r);

}  // namespace pellakin::agent

#pragma once
// The command body of the per-agent setters: one record argument read, then applied to the agent
// named by another on the blocking pool, answering with the agent as it is afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {

template <class Patch>
using ApplyToAgent = Result<Agent> (*)(core::Core&, const std::string&, const Patch&);

// What the reply tells besides the agent, as it is after the change: nothing, or one sentence.
using AgentNotice = std::optional<std::string> (*)(const Agent&);

template <class Patch, class Read>
Result<dispatch::BlockingJob> agent_patch_command(const dispatch::CommandContext& ctx, const dispatch::Args& a,
                                                  std::string_view id_arg, std::string_view patch_arg, Read read,
                                                  ApplyToAgent<Patch> apply, AgentNotice notice_of = nullptr) {
  auto patch = a.record<Patch>(patch_arg, read);
  if (!patch) return std::unexpected(patch.error());
  return dispatch::BlockingJob(
      [core = ctx.core, id = a.text(id_arg), patch = std::move(*patch), apply, notice_of]() -> dispatch::CommandReply {
        auto changed = apply(*core, id, patch);
        std::optional<std::string> notice;
        if (changed && notice_of) notice = notice_of(*changed);
        return reply_agent(std::move(changed), notice);
      });
}

}  // namespace pellakin::agent

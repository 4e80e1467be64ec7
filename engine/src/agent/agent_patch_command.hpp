#pragma once
// The command body of the per-agent setters: a record argument applied to the agent named by
// another on the blocking pool, answering with the agent as it is afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

// The agent and the change of it a setter's arguments name.
template <class Patch>
struct AgentPatch {
  std::string id;
  Patch patch;
};

// A setter's two arguments: the agent's id under `id_arg`, the change under `patch_arg`, read
// by `Read`.
template <class Patch, auto Read>
constexpr auto agent_patch_args(std::string_view id_arg, std::string_view patch_arg) {
  return dispatch::arg_fields<AgentPatch<Patch>>({
      dispatch::arg<&AgentPatch<Patch>::id>(id_arg, dispatch::TextUse::system),
      dispatch::record_arg<&AgentPatch<Patch>::patch, Read>(patch_arg),
  });
}

template <class Patch>
using ApplyToAgent = Result<Agent> (*)(core::Core&, const std::string&, const Patch&);

// What the reply tells besides the agent, as it is after the change: nothing, or one sentence.
using AgentNotice = std::optional<std::string> (*)(core::Core&, const Agent&);

template <class Patch>
Result<dispatch::BlockingJob> agent_patch_command(const dispatch::CommandContext& ctx, AgentPatch<Patch> request,
                                                  ApplyToAgent<Patch> apply, AgentNotice notice_of = nullptr) {
  return dispatch::BlockingJob(
      [core = ctx.core, request = std::move(request), apply, notice_of]() -> dispatch::CommandReply {
        auto changed = apply(*core, request.id, request.patch);
        std::optional<std::string> notice;
        if (changed && notice_of) notice = notice_of(*core, *changed);
        return reply_agent(std::move(changed), notice);
      });
}

}  // namespace pellakin::agent

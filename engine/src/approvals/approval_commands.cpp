#include "engine/src/approvals/approval_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/approvals/answers.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::approvals {

using dispatch::BlockingJob;
using dispatch::CommandReply;

Result<BlockingJob> answer_approval_command(const dispatch::CommandContext& ctx, AnswerApprovalRequest r) {
  return BlockingJob([core = ctx.core, id = r.id, decision = std::move(r.decision), answer = std::move(r.answer),
                      remember = r.remember]() -> CommandReply {
    auto answered = answer_approval_row(*core, id, decision, answer, remember);
    if (!answered) return std::unexpected(answered.error());
    return json::write(approval_json(*answered));
  });
}

Result<BlockingJob> list_approvals_command(const dispatch::CommandContext& ctx, ListApprovalsRequest r) {
  return BlockingJob(
      [core = ctx.core, agent_id = std::move(r.agent_id), status = std::move(r.status)]() -> CommandReply {
        auto list = list_approvals(*core, agent_id, status);
        if (!list) return std::unexpected(list.error());
        Json out = Json::array();
        for (const auto& a : *list) out.push_back(approval_json(a));
        return json::write(out);
      });
}

Result<BlockingJob> list_approval_rules_command(const dispatch::CommandContext& ctx, dispatch::AgentRequest r) {
  return BlockingJob([core = ctx.core, agent_id = std::move(r.agent_id)]() -> CommandReply {
    auto rules = list_approval_rules(*core, agent_id);
    if (!rules) return std::unexpected(rules.error());
    Json out = Json::array();
    for (const auto& r : *rules) out.push_back(approval_rule_json(r));
    return json::write(out);
  });
}

Result<BlockingJob> delete_approval_rule_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return BlockingJob([core = ctx.core, id = r.id]() -> CommandReply {
    auto done = delete_approval_rule(*core, id);
    if (!done) return std::unexpected(done.error());
    return std::string("null");
  });
}

}  // namespace pellakin::approvals

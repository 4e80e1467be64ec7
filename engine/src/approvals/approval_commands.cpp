#include "engine/src/approvals/approval_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/approvals/answers.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::approvals {

using dispatch::BlockingJob;
using dispatch::CommandReply;

Result<BlockingJob> answer_approval_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto id = a.i64("id");
  auto decision = a.text("decision");
  auto answer = a.opt_text("answer");
  auto remember = a.opt_flag("remember");
  return BlockingJob([core = ctx.core, id = id, decision = std::move(decision), answer = std::move(answer),
                      remember = remember.value_or(false)]() -> CommandReply {
    auto answered = answer_approval_row(*core, id, decision, answer, remember);
    if (!answered) return std::unexpected(answered.error());
    return json::write(approval_json(*answered));
  });
}

Result<BlockingJob> list_approvals_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto agent_id = a.opt_text("agent_id");
  auto status = a.opt_text("status");
  return BlockingJob([core = ctx.core, agent_id = std::move(agent_id), status = std::move(status)]() -> CommandReply {
    auto list = list_approvals(*core, agent_id, status);
    if (!list) return std::unexpected(list.error());
    Json out = Json::array();
    for (const auto& a : *list) out.push_back(approval_json(a));
    return json::write(out);
  });
}

Result<BlockingJob> list_approval_rules_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto agent_id = a.text("agent_id");
  return BlockingJob([core = ctx.core, agent_id = std::move(agent_id)]() -> CommandReply {
    auto rules = list_approval_rules(*core, agent_id);
    if (!rules) return std::unexpected(rules.error());
    Json out = Json::array();
    for (const auto& r : *rules) out.push_back(approval_rule_json(r));
    return json::write(out);
  });
}

Result<BlockingJob> delete_approval_rule_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto id = a.i64("id");
  return BlockingJob([core = ctx.core, id]() -> CommandReply {
    auto done = delete_approval_rule(*core, id);
    if (!done) return std::unexpected(done.error());
    return std::string("null");
  });
}

}  // namespace pellakin::approvals

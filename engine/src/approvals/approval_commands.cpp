#include "engine/src/approvals/approval_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/approvals/answers.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::approvals {

using dispatch::BlockingJob;
using dispatch::CommandReply;

Result<BlockingJob> answer_approval_command(const dispatch::CommandContext& ctx, const Json& args) {
  constexpr std::string_view name = "answer_approval";
  auto id = dispatch::command_arg_i64(args, name, "id");
  if (!id) return std::unexpected(id.error());
  auto decision = dispatch::command_arg_string(args, name, "decision");
  if (!decision) return std::unexpected(decision.error());
  auto answer = dispatch::command_arg_opt_string(args, name, "answer");
  if (!answer) return std::unexpected(answer.error());
  auto remember = dispatch::arg_opt_bool(args, name, "remember");
  if (!remember) return std::unexpected(remember.error());
  return BlockingJob([core = ctx.core, id = *id, decision = std::move(*decision), answer = std::move(*answer),
                      remember = remember->value_or(false)]() -> CommandReply {
    auto answered = answer_approval_row(*core, id, decision, answer, remember);
    if (!answered) return std::unexpected(answered.error());
    return json::write(approval_json(*answered));
  });
}

Result<BlockingJob> list_approvals_command(const dispatch::CommandContext& ctx, const Json& args) {
  constexpr std::string_view name = "list_approvals";
  auto agent_id = dispatch::command_arg_opt_string(args, name, "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  auto status = dispatch::command_arg_opt_string(args, name, "status");
  if (!status) return std::unexpected(status.error());
  return BlockingJob([core = ctx.core, agent_id = std::move(*agent_id), status = std::move(*status)]() -> CommandReply {
    auto list = list_approvals(*core, agent_id, status);
    if (!list) return std::unexpected(list.error());
    Json out = Json::array();
    for (const auto& a : *list) out.push_back(approval_json(a));
    return json::write(out);
  });
}

Result<BlockingJob> list_approval_rules_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto agent_id = dispatch::command_arg_string(args, "list_approval_rules", "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  return BlockingJob([core = ctx.core, agent_id = std::move(*agent_id)]() -> CommandReply {
    auto rules = list_approval_rules(*core, agent_id);
    if (!rules) return std::unexpected(rules.error());
    Json out = Json::array();
    for (const auto& r : *rules) out.push_back(approval_rule_json(r));
    return json::write(out);
  });
}

Result<BlockingJob> delete_approval_rule_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_i64(args, "delete_approval_rule", "id");
  if (!id) return std::unexpected(id.error());
  return BlockingJob([core = ctx.core, id = *id]() -> CommandReply {
    auto done = delete_approval_rule(*core, id);
    if (!done) return std::unexpected(done.error());
    return std::string("null");
  });
}

}  // namespace pellakin::approvals

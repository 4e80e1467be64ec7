#pragma once
// The approvals' rows of the command table. Arguments are read first, in the order listed; the
// bodies run on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::approvals {

struct AnswerApprovalRequest {
  int64_t id = 0;
  std::string decision;
  std::optional<std::string> answer;
  bool remember = false;
};
inline constexpr auto answer_approval_args = dispatch::arg_fields<AnswerApprovalRequest>({
    dispatch::arg<&AnswerApprovalRequest::id>("id"),
    dispatch::arg<&AnswerApprovalRequest::decision>("decision"),
    dispatch::arg<&AnswerApprovalRequest::answer>("answer"),
    dispatch::arg<&AnswerApprovalRequest::remember>("remember", dispatch::ArgNeed::optional),
});
Result<dispatch::BlockingJob> answer_approval_command(const dispatch::CommandContext& ctx, AnswerApprovalRequest r);

struct ListApprovalsRequest {
  std::optional<std::string> agent_id;
  std::optional<std::string> status;
};
inline constexpr auto list_approvals_args = dispatch::arg_fields<ListApprovalsRequest>({
    dispatch::arg<&ListApprovalsRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ListApprovalsRequest::status>("status"),
});
Result<dispatch::BlockingJob> list_approvals_command(const dispatch::CommandContext& ctx, ListApprovalsRequest r);
Result<dispatch::BlockingJob> list_approval_rules_command(const dispatch::CommandContext& ctx,
                                                          dispatch::AgentRequest r);
Result<dispatch::BlockingJob> delete_approval_rule_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

}  // namespace pellakin::approvals

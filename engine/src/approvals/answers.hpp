#pragma once
// The owner's answer to an approval: checked against the approval, stored once, remembered as a
// rule or a session grant when asked, and delivered to the waiting request. Also the listings of
// approvals and remembered rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/approvals/records.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::approvals {

// `decision` is "deny", "allow", "allow_session" or "answer". Takes the database lock itself
// (never call it with the lock held). The approval as it is after the answer.
Result<Approval> answer_approval_row(core::Core& core, int64_t id, std::string_view decision,
                                     std::optional<std::string> answer, bool remember);

// Newest first, at most 200; `status` "all" or one status (default "pending").
Result<std::vector<Approval>> list_approvals(core::Core& core, const std::optional<std::string>& agent_id,
                                             const std::optional<std::string>& status);

struct ApprovalRule {
  int64_t id = 0;
  std::string agent_id;
  std::string tool;
  int64_t created_at = 0;
  bool operator==(const ApprovalRule&) const = default;
};
Json approval_rule_json(const ApprovalRule& rule);
// In ascending id order; an unknown agent has none.
Result<std::vector<ApprovalRule>> list_approval_rules(core::Core& core, std::string_view agent_id);
Status delete_approval_rule(core::Core& core, int64_t id);

// One of the options is exactly "confirm".
bool offers_confirm(const std::vector<std::string>& options);
// "confirm" in any letter case, white space and ASCII punctuation around it ignored.
bool is_typed_confirm(std::string_view answer);

}  // namespace pellakin::approvals

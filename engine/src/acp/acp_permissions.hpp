#pragma once
// How an agent's permission request is answered: on the agent's access mode alone, or after the
// owner decided through the engine's approvals; and the outcome object the agent receives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "engine/src/acp/acp_client.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/approvals/records.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::acp {

enum class PermissionVerdict { Reject, Allow, Cancel };

// {"outcome": {"outcome": "cancelled"}}.
Json cancelled_outcome();

// The option the access mode wishes for, as {"outcome": {"optionId": ..., "outcome": "selected"}};
// the cancelled outcome when `cancelled` is set or the agent offers no fitting option.
Json build_permission_outcome(std::string_view access, const std::optional<std::string>& kind, const Json& options,
                              bool cancelled);

// Finds the run's chat under the database lock (released again) and hands the request to the
// approvals for that chat.
approvals::PermissionVerdict ask_owner_for_agent_action(core::Core& core, std::string_view agent_id, int64_t task_id,
                                                        approvals::ApprovalRequest request);

// Waits for the owner's answer, or for the program's exit (then the approval is expired and the
// verdict is Cancel). The client's last activity is renewed before it returns.
rt::Task<PermissionVerdict> wait_owner_answer(approvals::PermissionVerdict decision, AcpClient& client);

}  // namespace pellakin::acp

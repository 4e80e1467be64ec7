#pragma once
// The two requests of the engine's MCP bridge that keep an agent waiting for a person: a
// permission prompt of the claude program ("approval") and a question to the owner ("ask_user").
// Reading them and deciding them; carrying the line and watching the connection is the IPC side.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/approvals/records.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::approvals {

struct PermissionPrompt {
  std::string agent;
  std::string tool;
  Json input;  // null when absent
  std::optional<int64_t> task;
};
struct Question {
  std::string agent;
  std::string question;
  std::vector<std::string> options;
  std::optional<int64_t> task;
};
using WaitRequest = std::variant<PermissionPrompt, Question>;

// The request a line's value (read once by the connection) asks for. A required member that is
// missing or has the wrong type is named as a command's arguments name it; another op is
// "invalid request". Unknown members are ignored.
Result<WaitRequest> wait_request_from(const Json& value);

// A finished reply object ({"result": ...} or {"error": ...}), or an approval to wait for. The
// calling agent has been checked by the caller (it exists and is not read-only).
using WaitStart = std::variant<Json, PendingApproval>;
WaitStart begin_wait_request(core::Core& core, const WaitRequest& request);

// The reply once the wait has ended: {"result": behavior} for a prompt, {"result": text} for a
// question.
Json wait_reply(bool is_question, const ApprovalOutcome& outcome);

// The local decision of a prompt before any screening: allow, deny with a text, or ask with the
// title to ask under.
struct PromptDecision {
  enum class Kind { allow, deny, ask };
  Kind kind = Kind::ask;
  std::string text;  // deny: the message; ask: the title
};
PromptDecision decide_permission_prompt(core::Core& core, const PermissionPrompt& prompt);

}  // namespace pellakin::approvals

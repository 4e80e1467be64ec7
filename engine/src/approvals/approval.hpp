#pragma once
// An approval request (or its answer) as the engine publishes it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::approvals {

struct Approval {
  int64_t id = 0;
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string kind;
  std::string title;
  std::string detail;
  std::vector<std::string> options;
  std::string status;
  std::optional<std::string> answer;
  int64_t created_at = 0;
  std::optional<int64_t> resolved_at;
  std::optional<std::string> command_prefix;
};

// The `agent://approval` payload: absent values are null, except `commandPrefix`, which is only
// present when the approval has one.
Json approval_json(const Approval& approval);

// Publishes `agent://approval` at once: trace hook, assistant hook, then the event sink. Call
// after the caller's transaction committed and its lock was released.
void emit_approval_event(core::Core& core, const Approval& approval);

}  // namespace pellakin::approvals

#pragma once
// Answers one line of the bridge's messaging, memory, follow-up, wait and stop requests: reads
// it strictly, checks the calling agent and the arguments, does the work and builds the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::ipc {

// The compact JSON of {"result": value} or {"error": text}, without a line feed. A line that is
// not a valid request is answered {"error":"invalid request"}. Runs in the caller's task and
// takes the engine's locks itself. The connection has read the line already (below); this form
// is the test seam the backend's tests and its benchmark drive by line.
std::string ipc_tool_backend(core::Core& core, std::string_view line, int64_t now_ms);
// The same from the line's value (nothing: the line was not JSON), read once by the connection.
std::string answer_ipc_request(core::Core& core, const std::optional<Json>& value, int64_t now_ms);

// "unknown calling agent", or "This agent has read-only access".
Status check_agent_not_readonly(core::Core& core, std::string_view agent_id);

// The calling agent of the messaging, follow-up and wait tools, or the text that refuses it.
Result<agent::Agent> load_messaging_agent(core::Core& core, std::string_view agent_id);
// A walled sender's message to an agent whose runs reach what the sender's do not starts nothing
// before the owner's word (approvals::hold_for_owner): what it would gain (`gained`, none where it
// is sent), and the sender its task keeps, judged again when the task comes up.
struct MessageReach {
  uint8_t gained = 0;
  run::TaskSender sender;
  // The sender once the owner allowed what it gains.
  run::TaskSender allowed() const { return sender.widened(gained); }
};
MessageReach message_reach(core::Core& core, const agent::Agent& sender, const agent::Agent& receiver);
// Queues a held message once the owner allowed it; refused, its text is left in the receiver's
// main chat, where the card was answered, as not delivered and why: no sender waits for it now.
bool queue_allowed_message(core::Core& core, const std::string& to, const std::string& text,
                           const run::TaskSender& sender);
// The same note for a held message whose delivery failed before it could be queued.
void tell_undelivered(core::Core& core, const std::string& to, std::string_view why, std::string_view text);
Result<agent::Agent> load_followup_agent(core::Core& core, std::string_view agent_id);
Result<agent::Agent> load_wait_agent(core::Core& core, std::string_view agent_id);

}  // namespace pellakin::ipc

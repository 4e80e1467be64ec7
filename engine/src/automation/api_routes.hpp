#pragma once
// What each route of the automation API does once the transport's checks have passed: the
// agents, routines, workflows and tasks a script may see, and the work it may start. Runs on the
// blocking pool.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/automation/automation_request.hpp"
#include "engine/src/automation/webhooks.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::automation {

// `webhook`: what the route token of a Hook route found.
AutomationReply route_automation_request(core::Core& core, const AutomationRequest& request,
                                         const AutomationRoute& route, const std::optional<Webhook>& webhook,
                                         const std::string& body);

// Whether the id is in the API agent list (a failed read is a no).
bool is_api_agent(core::Core& core, std::string_view agent_id);
// The workflows visible through the API: none whose node names an agent outside the list.
Result<Json> api_workflow_list(core::Core& core);
// A string as it is, null or missing as empty, anything else as compact JSON.
std::string payload_text(const Json* payload);
// Queues the content in the agent's main chat: {"taskId": N}.
AutomationReply post_api_message(core::Core& core, std::string_view agent_id, const std::string& content);
// Wakes one wait or every open wait of the agent with the payload.
AutomationReply wake_agent_waits(core::Core& core, std::string_view agent_id, const std::optional<std::string>& wait_id,
                                 std::string_view payload);

}  // namespace pellakin::automation

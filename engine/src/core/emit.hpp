#pragma once
// The one road of every engine event: the three event hooks, then the host's event sink.
#include <string_view>

#include "base/json/json.hpp"
#include "engine/src/agent_record/cursor.hpp"

namespace pellakin::core {

struct Core;
struct UsageHold;

// Runs the trace, assistant-progress and computer-activity hooks, then hands the event to the
// sink. Never fails.
void emit_event_json(Core& core, std::string_view name, const Json& payload);
// The same for a payload built for this event: it goes on to the sink without a copy.
void emit_event_json(Core& core, std::string_view name, Json&& payload);

// "agent://message" with the stored message's JSON form: only the assistant hook sees it.
void emit_agent_message(Core& core, Json message);

// "agent://usage_hold" with every current hold, ordered by task id (an empty list when none).
void emit_usage_hold(Core& core);
// One hold's nine keys in their listed order (absent values null; the wake time is not shown).
Json usage_hold_value(const UsageHold& hold);

// The hooks, in chain order.
void trace_event_hook(Core& core, std::string_view name, const Json& payload);
void assistant_progress_hook(Core& core, std::string_view name, const Json& payload);
void computer_activity_hook(Core& core, std::string_view name, const Json& payload);

// "computer://active" through the assistant hook and the sink.
void emit_computer_active(Core& core, std::string_view agent_id, bool active);
// Keeps the cursor as the last one and sends "computer://cursor" through the assistant hook and
// the sink. The computer-use code calls it for every visible action.
void emit_computer_cursor(Core& core, const agent::AgentCursor& cursor);
// When the agent owns the on-screen cursor: clears the owner, starts hiding the overlay without
// waiting and sends a "hide" cursor event. Otherwise nothing.
void release_computer_owner(Core& core, std::string_view agent_id);

}  // namespace pellakin::core

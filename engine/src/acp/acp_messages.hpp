#pragma once
// What the agent sends while one of the engine's requests waits: session updates (answer text,
// tool notes, usage and context), file requests, permission requests, and anything else, which
// is refused as an unknown method.
#include <string_view>

#include "base/json/json.hpp"
#include "engine/src/acp/acp_client.hpp"

namespace pellakin::acp {

// A message object with a string "method": a request when it carries a non-null "id".
rt::Task<void> acp_handle_agent_message(AcpClient& client, const Json& message);

// The `session/update` notification's params.
void acp_handle_session_update(AcpClient& client, const Json& params);

// Posts the tool note that waits for its title, if any.
void acp_flush_tool_note(AcpClient& client);

// The pending answer text first, then the note (known secret values of 8 bytes or more masked)
// as a message of role "tool".
void acp_post_tool_note(turn::TurnReply& reply, std::string_view text);

// The answer to a `session/request_permission` request.
rt::Task<Json> acp_answer_permission(AcpClient& client, const Json& params);

}  // namespace pellakin::acp

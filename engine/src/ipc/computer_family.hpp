#pragma once
// The connection's side of a computer tool call: the model's time since the last answer noted,
// the call run while the connection is watched, and the approval it waits for expired when the
// client leaves first.
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/ipc/connection.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::ipc {

// Whether a line object with op "computer" has the `agent`, `tool` and `task` a call takes; the
// first that does not fit is named as a command's arguments name it.
Status check_computer_request(const Json& object);

// The reply line's JSON, or nothing when the client has gone (no reply then).
rt::Task<std::optional<std::string>> serve_computer_call(LocalSocket& socket, bool input_buffered,
                                                         const core::CorePtr& core, const Json& request);

}  // namespace pellakin::ipc

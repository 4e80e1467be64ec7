#pragma once
// The connection's side of permission prompts and questions: the calling-agent check, the wait
// for the owner's answer, and the watch on the connection that expires the approval when the
// client leaves first.
#include <optional>
#include <string>

#include "engine/src/approvals/wait_requests.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/ipc/connection.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::ipc {

// The reply line's JSON (no line feed), or nothing when the client has gone while it waited (the
// connection then ends without a reply). `input_buffered`: the next request has already been
// read off the socket, so there is nothing left to watch. Runs on the socket's strand.
rt::Task<std::optional<std::string>> serve_wait_request(LocalSocket& socket, bool input_buffered,
                                                        const core::CorePtr& core,
                                                        const approvals::WaitRequest& request);

}  // namespace pellakin::ipc

#pragma once
// Deleting an agent with everything that hangs on it: its work stopped, its programs and
// terminals killed, its approvals expired, its handed-over secrets, rows and attachment files
// removed, its channels moved on (the channels' hook), the workflow steps left waiting on it failed
// (the workflows' hook) and a Telegram bridge bound to it switched off. A sequence of
// separate steps, not one transaction; only the vault clean-up, the row and the channel step
// can fail it.
#include <string>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::agent {

rt::Task<Status> delete_agent_body(core::CorePtr core, std::string agent_id);

// `delete_agent {id}`: null, or the error text.
rt::Task<dispatch::CommandReply> delete_agent_command(dispatch::CommandContext ctx, dispatch::TextIdRequest r);

}  // namespace pellakin::agent

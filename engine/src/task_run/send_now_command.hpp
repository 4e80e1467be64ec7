#pragma once
// `send_now`: a waiting prompt pushed through at once. It goes to the head of its agent's queue;
// then it is steered into a running turn of its own chat when it carries no attachments and no
// walled run sent it (its start judges its reach), or the run in its way (its
// chat's, its work folder's, or with every slot busy the oldest) is stopped so that it starts
// next. A task held for the owner's word is refused.
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::task_run {

// "steered", "stopped" or "next" as a JSON string, or the error text.
rt::Task<dispatch::CommandReply> send_now_command(dispatch::CommandContext ctx, dispatch::AgentTaskRequest r);

}  // namespace pellakin::task_run

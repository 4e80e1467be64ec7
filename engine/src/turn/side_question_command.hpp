#pragma once
// `ask_side_question`: a question about a chat, answered by a separate read-only claude run as
// `agent://side_answer` events; the reply is the request id, at once.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::turn {

rt::Task<dispatch::CommandReply> ask_side_question_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::turn

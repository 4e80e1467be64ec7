#pragma once
// `ask_side_question`: a question about a chat, answered by a separate read-only claude run as
// `agent://side_answer` events; the reply is the request id, at once.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

rt::Task<CommandReply> ask_side_question_command(CommandContext ctx, Args a);

}  // namespace pellakin::dispatch

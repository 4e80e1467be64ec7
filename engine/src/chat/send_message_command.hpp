#pragma once
// `send_message`: the owner's text into a chat of an agent (its main chat without a thread),
// stored and queued as the agent's next task by the chat's prompt queue.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

rt::Task<CommandReply> send_message_command(CommandContext ctx, Args a);

}  // namespace pellakin::dispatch

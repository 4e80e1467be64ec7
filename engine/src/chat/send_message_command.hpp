#pragma once
// `send_message`: the owner's text into a chat of an agent (its main chat without a thread),
// stored and queued as the agent's next task by the chat's prompt queue.
#include <cstdint>
#include <string>

#include "engine/src/chat/thread.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::chat {

rt::Task<dispatch::CommandReply> send_message_command(dispatch::CommandContext ctx, dispatch::Args a);

// Gives a fresh worktree chat its worktree before its first message, the message naming a
// generated branch: the thread afterwards, or why it could not. The worktree code, above this
// module, sets it at opening; unset, the message goes to the chat as it is.
using MessageWorktreeWait = rt::Task<Result<Thread>> (*)(core::CorePtr core, int64_t thread_id, std::string message);
void set_message_worktree_wait(MessageWorktreeWait wait);

}  // namespace pellakin::chat

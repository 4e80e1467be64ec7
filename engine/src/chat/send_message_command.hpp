#pragma once
// `send_message`: the owner's text into a chat of an agent (its main chat without a thread),
// stored and queued as the agent's next task by the chat's prompt queue.
#include <cstdint>
#include <string>

#include "engine/src/chat/prompt_queue.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::chat {

// The owner's prompt as it is queued; its effort and secrets choices are the agent's.
inline constexpr auto thread_prompt_args = dispatch::arg_fields<ThreadPrompt>({
    dispatch::arg<&ThreadPrompt::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ThreadPrompt::content>("content"),
    dispatch::arg<&ThreadPrompt::attachment_ids>("attachment_ids", dispatch::ArgNeed::optional),
    dispatch::arg<&ThreadPrompt::thread_id>("thread_id"),
    dispatch::arg<&ThreadPrompt::reply_to>("reply_to"),
});
rt::Task<dispatch::CommandReply> send_message_command(dispatch::CommandContext ctx, ThreadPrompt prompt);

// Gives a fresh worktree chat its worktree before its first message, the message naming a
// generated branch: the thread afterwards, or why it could not. The worktree code, above this
// module, sets it at opening; unset, the message goes to the chat as it is.
using MessageWorktreeWait = rt::Task<Result<Thread>> (*)(core::CorePtr core, int64_t thread_id, std::string message);
void set_message_worktree_wait(MessageWorktreeWait wait);

}  // namespace pellakin::chat

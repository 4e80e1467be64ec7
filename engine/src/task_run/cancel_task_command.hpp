#pragma once
// `cancel_task`: what runs in one chat of an agent stopped (its goals, runs, kept programs and
// open questions); a computer-use agent is stopped whole, since its session is not one chat's.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::task_run {

// Exactly that chat (none: the main chat): its working goals with a running task stopped (all
// chats' goals without a thread), its runs told to stop, its kept programs killed and its
// approvals outside workflow steps expired.
Status stop_thread_run(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id);

// The owner's stop of one chat: the whole agent for an agent that works the screen (its session
// is not one chat's), else stop_thread_run.
Status stop_chat_by_owner(core::Core& core, const agent::Agent& agent, std::optional<int64_t> thread_id,
                          std::optional<int64_t> spare_task = std::nullopt);

Result<dispatch::BlockingJob> cancel_task_command(const dispatch::CommandContext& ctx, dispatch::AgentThreadRequest r);

}  // namespace pellakin::task_run

#pragma once
// `delete_history`: one chat of an agent (its main chat or a thread) emptied and kept: its
// messages with their files, its tasks but a running one, its program sessions, read marker,
// cache pin and saver and route state, its pending approvals and its live goal. Refused while a
// turn of that chat runs.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::task_run {

// The agent as it is afterwards.
Result<agent::Agent> delete_chat_history(core::Core& core, const std::string& agent_id,
                                         std::optional<int64_t> thread_id);

Result<dispatch::BlockingJob> delete_history_command(const dispatch::CommandContext& ctx, dispatch::AgentThreadRequest r);

}  // namespace pellakin::task_run

#pragma once
// A prompt the engine itself queues in an agent's main chat, and the claude agent's context
// compaction that rides on it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::chat {

// Queues the prompt as a task of the agent's chat (its main chat when `thread_id` is none; no
// routine, no source), then announces it and wakes the agent's run loop.
Result<run::Task> queue_agent_prompt(core::Core& core, std::string_view agent_id, std::string_view prompt,
                                     bool no_secrets, std::optional<int64_t> thread_id = std::nullopt);

// For a claude agent: a system note "Compacting context" and a queued "/compact" task in its main
// chat. "agent not found"; "Compaction is only available for claude agents" for any other
// provider, with nothing changed.
Result<run::Task> compact_agent_context(core::Core& core, std::string_view agent_id, bool no_secrets = false);

}  // namespace pellakin::chat

#pragma once
// The bodies of the owner's thread commands: create, list, rename, archive and delete.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

// The thread's JSON text, or the body's error text unchanged.
Result<std::string> take_thread_reply(const Result<Thread>& result);

Result<Thread> create_thread(core::Core& core, const std::string& agent_id, const std::optional<std::string>& title);
// The agent's owner-visible threads, newest first; the JSON array text.
Result<std::string> list_threads(core::Core& core, const std::string& agent_id, bool include_archived);
Result<Thread> rename_thread(core::Core& core, int64_t thread_id, std::string_view title);
Result<Thread> archive_thread(core::Core& core, int64_t thread_id, bool archived);
Status delete_thread(core::Core& core, int64_t thread_id);

// Ids of the agent's tasks (of one thread, when given) that have a checkpoint; empty on any
// database failure.
std::vector<int64_t> thread_checkpoint_tasks(core::Core& core, const std::string& agent_id,
                                             std::optional<int64_t> thread_id);

}  // namespace pellakin::chat

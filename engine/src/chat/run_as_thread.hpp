#pragma once
// Moving a queued task, with its messages, into a new chat of its own.
#include <cstdint>

#include "base/core/result.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

// The new thread, titled from the prompt; the task stays queued and runs there. "Task is not
// queued" (also for tasks of channel and hidden chats), "Too many threads", "Unknown thread" or
// the database error, with nothing changed.
Result<Thread> run_task_as_thread(core::Core& core, int64_t task_id);

}  // namespace pellakin::chat

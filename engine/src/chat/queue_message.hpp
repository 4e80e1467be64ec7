#pragma once
// A text that becomes work: stored as the agent's user message and queued as its task, the two
// linked so that the chat shows which message a task answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/chat/message.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::chat {

// "content must not be blank" (checked first), then "agent not found".
Status check_message_target(core::Core& core, std::string_view agent_id, std::string_view content);
// Links the newest unlinked user message of the agent with exactly that content in the task's
// thread to the task; the caller holds the database lock. The number of rows changed.
sqlite::Result<int> attach_message_to_task(sqlite::Database& db, std::string_view agent_id,
                                           std::string_view content, int64_t task_id);
// Queues the content (secrets hidden) as a task and links its message, under one hold of the
// database lock. `sender`: the agent whose run sent it (none for the user's own and the engine's).
Result<run::Task> queue_task_for_message(core::Core& core, std::string_view agent_id, std::string_view content,
                                         std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                                         const std::optional<run::TaskSender>& sender = std::nullopt);
// The same, then the task is announced and its agent's run loop woken.
Result<run::Task> queue_message_task(core::Core& core, std::string_view agent_id, std::string_view content,
                                     std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                                     const std::optional<run::TaskSender>& sender = std::nullopt);
// Stores the content (secrets hidden) as the user's message and queues it as a task linked to
// it, in one commit: refused, neither is there, so the sender told so may send it again without
// it showing twice. Publishes the message, not the task. `source`: the task's, as
// `run::insert_task` takes it.
Result<run::Task> store_message_with_task(core::Core& core, std::string_view agent_id, std::string_view content,
                                          std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                                          const std::optional<run::TaskSender>& sender = std::nullopt,
                                          const std::optional<std::string>& source = std::nullopt);
// The user's message (already masked), its task and their link under the caller's lock, in the
// caller's transaction where it has one; the stored message in `stored`, published by the caller.
Result<run::Task> insert_message_with_task(sqlite::Database& db, std::string_view agent_id, std::string_view prompt,
                                           std::optional<int64_t> thread_id, std::optional<Message>& stored);
// The same, then the task is announced and its agent's run loop woken.
Result<run::Task> queue_stored_message(core::Core& core, std::string_view agent_id, std::string_view content,
                                       std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                                       const std::optional<run::TaskSender>& sender = std::nullopt);
// A text given to a run that never took it in (a steer, a queued prompt sent into it): queued as
// the chat's next task linked to the message the chat already shows for it (the newest of the
// user's with that text, unlinked or of a cancelled task), stored with it only where there is
// none; one commit, then announced.
Result<run::Task> queue_text_a_run_missed(core::Core& core, std::string_view agent_id, std::string_view content,
                                          std::optional<int64_t> thread_id);
// Tells the owner of a task queued so and wakes its agent's run loop.
void announce_queued_task(core::Core& core, const run::Task& task);
// Check, store the text as a user message in the recipient's main chat, queue its task (tied to
// the routine when one is given).
Result<run::Task> queue_user_message(core::Core& core, std::string_view recipient, std::string_view text,
                                     std::optional<int64_t> routine_id = std::nullopt,
                                     const std::optional<run::TaskSender>& sender = std::nullopt);

}  // namespace pellakin::chat

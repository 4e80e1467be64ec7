#pragma once
// The one road by which a prompt enters a chat and becomes work: the user message, its staged
// attachments, the automatic title, the queued task and the run loop's wake-up.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/prompt_marks.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::chat {

struct ThreadPrompt {
  std::string agent_id;
  std::string content;
  std::vector<int64_t> attachment_ids;
  std::optional<int64_t> thread_id;  // none: the agent's main chat
  std::optional<int64_t> reply_to;
  std::optional<core::EffortChoice> effort;
  bool no_secrets = false;
  // The run that queued it through its tools (a swarm job); none for the user's own prompt.
  std::optional<run::TaskSender> sender;
  // More rows that stand or fall with the task (a handed-over run's record): written in its
  // transaction, so a failure or a crash leaves neither.
  std::function<sqlite::Result<void>(sqlite::Database&, int64_t task_id)> with_task;
};

inline constexpr std::size_t kMaxPromptAttachments = 10;
// The most bytes of a message to an agent: far above any text a person writes or pastes (a
// model's whole context of a million tokens is about 4 MB of text), so a larger one is a mistake
// that no turn could take and that every reply and event carrying the chat would repeat.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{4} << 20;
// "content is longer than 4MB" past kMaxMessageBytes.
Status check_message_length(std::string_view content);

// Stores the prompt (secrets masked) with its task in one transaction, then announces the
// message, a renamed thread and the task, and wakes the agent's run loop. The queued task.
Result<run::Task> queue_thread_prompt(core::Core& core, const ThreadPrompt& prompt);

}  // namespace pellakin::chat

#pragma once
// The answer of a task that came from a paired Telegram chat, sent back to that chat on a
// thread of its own so the run loop never waits for the network. Every failure is silent.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/src/core/core_handle.hpp"

namespace pellakin::telegram {

// The token from the secret store (registered for redaction), then the text as sendMessage
// pieces; nothing without a token, a stop at the first failed piece.
void send_telegram_reply(core::Core& core, int64_t chat_id, const std::string& text);
// The body of the reply thread.
void telegram_reply_thread(core::CorePtr core, int64_t chat_id, std::string text);

// The run end's step: a task found among the Telegram tasks leaves that table and, while the bot
// is on and its chat still paired, its answer ("The task was cancelled." / "The task failed.")
// goes back on a thread of its own. Never called under the database lock.
void telegram_after_run(core::Core& core, int64_t task_id, std::string_view status);

}  // namespace pellakin::telegram

#pragma once
// The bot thread: long-polls getUpdates, pairs private chats that send "/pair" with the current
// code, and queues the text messages of paired chats as tasks of the chosen agent.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/core/telegram_bot_state.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::telegram {

// Makes the bot match `telegram_enabled`: starts a thread when on and none runs, stops the
// running one (and clears the error) when off.
void start_telegram_bot(core::Core& core);
// Asks the running bot thread to stop; it notices within about 20 ms.
void stop_telegram_bot(core::Core& core);

// The body of the bot thread.
void telegram_update(core::CorePtr core, core::StopFlag stop);

// Handles one update of getUpdates (the offset is the caller's); replies go with `token`.
void handle_telegram_update(core::Core& core, const Json& update, const std::string& token,
                            const std::string& child_path, const core::StopFlag& stop);

// Stores the prompt as a user message of the agent's main chat and queues its task.
Result<run::Task> queue_telegram_message(core::Core& core, std::string_view agent_id, std::string_view prompt);

// Sleeps in 20 ms steps until the time has passed or the flag is set.
void sleep_unless_stopped(const core::StopFlag& stop, double seconds);

}  // namespace pellakin::telegram

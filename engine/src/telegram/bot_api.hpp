#pragma once
// Calls of the Telegram Bot API through curl. The request, token included, travels in curl's
// configuration on standard input, never on its argument list, and every error text comes back
// with the token taken out.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/core/telegram_bot_state.hpp"

namespace pellakin::telegram {

// "https://api.telegram.org", or PELLAKIN_TELEGRAM_API_BASE when that is https or http to this
// computer (the token never goes in the clear to another host).
std::string telegram_api_base();

// Runs curl with `config` on standard input: Telegram's `result` (null when it has none), or
// "curl was not found", "Could not reach Telegram", "Invalid bot token", or Telegram's own
// description without the token, at most 200 characters.
Result<Json> telegram_api_call(const std::string& child_path, const std::string& token, const std::string& config,
                               int max_time, const core::StopFlag& stop);
// One method with a JSON body.
Result<Json> telegram_call(const std::string& child_path, const std::string& token, std::string_view method,
                           const Json& body, int max_time, const core::StopFlag& stop);
// Uploads one file with sendDocument (120 s).
Result<Json> telegram_send(const std::string& child_path, const std::string& token, int64_t chat_id,
                           const std::string& file_path, const core::StopFlag& stop);

// The messages one long text goes out as: at most 4096 characters each, a piece that is not the
// last ending just after its latest line break within its last 1024 characters; blank pieces
// are dropped.
std::vector<std::string> split_telegram_text(std::string_view text);

// Each piece with sendMessage (15 s), stopping at the first failure, which is returned.
Status telegram_send_text(const std::string& child_path, const std::string& token, int64_t chat_id,
                          std::string_view text, const core::StopFlag& stop);

// The running bot's stop flag, or a fresh one nobody sets, so that stopping the bot also cuts
// short posts in flight.
core::StopFlag telegram_stop_flag(core::Core& core);
std::shared_ptr<const std::string> shared_child_path(core::Core& core);

}  // namespace pellakin::telegram

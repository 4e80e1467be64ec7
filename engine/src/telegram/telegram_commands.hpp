#pragma once
// The owner's Telegram commands: get_telegram, set_telegram and remove_telegram_chat, each
// answering the bot's status.
#include <optional>
#include <string_view>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::telegram {

// Digits, a colon, then 1 to 128 of A-Z, a-z, 0-9, "_" and "-".
bool valid_bot_token(std::string_view token);

Result<dispatch::BlockingJob> get_telegram_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

struct SetTelegramRequest {
  std::optional<bool> enabled;
  std::optional<std::string> token;
  std::optional<std::string> agent_id;
  std::optional<bool> rotate_pairing;
};
inline constexpr auto set_telegram_args = dispatch::arg_fields<SetTelegramRequest>({
    dispatch::arg<&SetTelegramRequest::enabled>("enabled"),
    dispatch::arg<&SetTelegramRequest::token>("token"),
    dispatch::arg<&SetTelegramRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&SetTelegramRequest::rotate_pairing>("rotate_pairing"),
});
rt::Task<dispatch::CommandReply> set_telegram_command(dispatch::CommandContext ctx, SetTelegramRequest r);
Result<dispatch::BlockingJob> remove_telegram_chat_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

}  // namespace pellakin::telegram

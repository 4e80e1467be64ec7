#pragma once
// The owner's Telegram commands: get_telegram, set_telegram and remove_telegram_chat, each
// answering the bot's status.
#include <string_view>

#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::telegram {

// Digits, a colon, then 1 to 128 of A-Z, a-z, 0-9, "_" and "-".
bool valid_bot_token(std::string_view token);

Result<dispatch::BlockingJob> get_telegram_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
rt::Task<dispatch::CommandReply> set_telegram_command(dispatch::CommandContext ctx, dispatch::Args a);
Result<dispatch::BlockingJob> remove_telegram_chat_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::telegram

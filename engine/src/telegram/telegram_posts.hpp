#pragma once
// What agents ask of the bot through their tool bridge: a post (text, optionally one workspace
// file) to the owner's paired chats, and whether they may post at all.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/memory/agent_op.hpp"

namespace pellakin::telegram {

// The paired chats with a positive id, when the bot is on and this is its agent: else
// "Telegram is not set up for this agent" or "No Telegram chat is paired".
Result<std::vector<int64_t>> telegram_post_targets(core::Core& core, std::string_view agent_id);

Result<Json> run_telegram_post(core::Core& core, const memory::TelegramPost& post);
bool telegram_post_allowed(core::Core& core, std::string_view agent_id);

}  // namespace pellakin::telegram

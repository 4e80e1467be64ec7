#pragma once
// The bot's settings keys, its paired chats, the pairing code and the status the Telegram
// commands answer and "agent://telegram" carries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::telegram {

inline constexpr std::string_view kTokenName = "TELEGRAM_BOT_TOKEN";

struct TelegramChat {
  int64_t id = 0;
  std::string name;  // at most 80 characters
  bool operator==(const TelegramChat&) const = default;
};

struct TelegramState {
  bool enabled = false;
  bool has_token = false;
  std::optional<std::string> bot_name;
  std::optional<std::string> agent_id;
  std::vector<TelegramChat> chats;
  std::optional<std::string> pairing_code;
  std::optional<std::string> error;
};

// Keys enabled, hasToken, botName, agentId, chats ({id, name}), pairingCode, error; absent is null.
Json telegram_state_json(const TelegramState& state);

// The stored value; a missing row, NULL, the empty text and a database error all give nothing.
std::optional<std::string> setting_read(core::Core& core, std::string_view key);
Status setting_write(core::Core& core, std::string_view key, std::string_view value);

// The stored chat list ([{id, name}] or [[id, name]] elements); anything else reads as none.
std::vector<TelegramChat> parse_telegram_chats(std::string_view stored);
std::vector<TelegramChat> telegram_chats_read(core::Core& core);
Status telegram_chats_write(core::Core& core, const std::vector<TelegramChat>& chats);

bool telegram_enabled_setting(core::Core& core);
// Whether `vault_entries` records the token (not the store itself).
Result<bool> telegram_has_token(core::Core& core);
Result<TelegramState> telegram_state(core::Core& core);
// Publishes the state as "agent://telegram"; nothing when it cannot be built.
void telegram_status(core::Core& core);
// Replaces the bot error and publishes the status only when it changed.
void set_telegram_error(core::Core& core, const std::optional<std::string>& error);

// 8 characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" from the first bytes of a random v4 UUID.
std::string new_pairing_code();
// Clears the attempts and the wrong-code count and stores a new code.
Status rotate_pairing_code(core::Core& core);

}  // namespace pellakin::telegram

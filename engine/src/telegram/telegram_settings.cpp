#include "engine/src/telegram/telegram_settings.hpp"

#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/vault/vault_rows.hpp"

namespace pellakin::telegram {
namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<TelegramChat> chat_of(const Json& element) {
  const Json* id = nullptr;
  const Json* name = nullptr;
  if (element.is_object()) {
    auto i = element.find("id");
    auto n = element.find("name");
    if (i != element.end()) id = &*i;
    if (n != element.end()) name = &*n;
  } else if (element.is_array() && element.size() == 2) {
    id = &element[0];
    name = &element[1];
  }
  if (!id || !name || !name->is_string()) return std::nullopt;
  auto value = json::as_int64(*id);
  if (!value) return std::nullopt;
  return TelegramChat{*value, name->get<std::string>()};
}

// Stored and shown alike: [{id, name}].
Json chats_json(const std::vector<TelegramChat>& chats) {
  Json list = Json::array();
  for (const auto& c : chats) {
    Json o = Json::object();
    o["id"] = c.id;
    o["name"] = c.name;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace

Json telegram_state_json(const TelegramState& state) {
  Json o = Json::object();
  o["enabled"] = state.enabled;
  o["hasToken"] = state.has_token;
  o["botName"] = optional_text(state.bot_name);
  o["agentId"] = optional_text(state.agent_id);
  o["chats"] = chats_json(state.chats);
  o["pairingCode"] = optional_text(state.pairing_code);
  o["error"] = optional_text(state.error);
  return o;
}

std::optional<std::string> setting_read(core::Core& core, std::string_view key) {
  auto value = core.with_db([&](sqlite::Database& db) { return db::read_setting(db, key); });
  if (!value || !*value || (*value)->empty()) return std::nullopt;
  return std::move(**value);
}

Status setting_write(core::Core& core, std::string_view key, std::string_view value) {
  return core.with_db([&](sqlite::Database& db) { return db::write_setting(db, key, value); });
}

std::vector<TelegramChat> parse_telegram_chats(std::string_view stored) {
  auto parsed = json::parse(stored);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<TelegramChat> chats;
  for (const auto& element : *parsed) {
    auto chat = chat_of(element);
    // One element that does not read makes the whole value unreadable, as a typed list would.
    if (!chat) return {};
    chats.push_back(std::move(*chat));
  }
  return chats;
}

std::vector<TelegramChat> telegram_chats_read(core::Core& core) {
  auto stored = setting_read(core, "telegram_chats");
  return stored ? parse_telegram_chats(*stored) : std::vector<TelegramChat>{};
}

Status telegram_chats_write(core::Core& core, const std::vector<TelegramChat>& chats) {
  return setting_write(core, "telegram_chats", json::write(chats_json(chats)));
}

bool telegram_enabled_setting(core::Core& core) { return setting_read(core, "telegram_enabled") == "true"; }

Result<bool> telegram_has_token(core::Core& core) {
  auto entries = vault::vault_entries_locked(core);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (e.name == kTokenName) return true;
  }
  return false;
}

Result<TelegramState> telegram_state(core::Core& core) {
  auto has_token = telegram_has_token(core);
  if (!has_token) return std::unexpected(has_token.error());
  TelegramState state;
  state.enabled = telegram_enabled_setting(core);
  state.has_token = *has_token;
  state.bot_name = setting_read(core, "telegram_bot_name");
  state.agent_id = setting_read(core, "telegram_agent");
  state.chats = telegram_chats_read(core);
  state.pairing_code = setting_read(core, "telegram_pairing");
  state.error = core.telegram.error.snapshot();
  return state;
}

void telegram_status(core::Core& core) {
  auto state = telegram_state(core);
  if (!state) return;
  core::emit_event_json(core, core::events::telegram, telegram_state_json(*state));
}

void set_telegram_error(core::Core& core, const std::optional<std::string>& error) {
  bool changed = core.telegram.error.with([&](std::optional<std::string>& held) {
    bool differs = held != error;
    held = error;
    return differs;
  });
  if (changed) telegram_status(core);
}

std::string new_pairing_code() {
  static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string code;
  for (int i = 0; i < 8; ++i) code.push_back(alphabet[bytes[i] & 31]);
  return code;
}

Status rotate_pairing_code(core::Core& core) {
  core.telegram.pairing_attempts.with([](std::set<int64_t>& attempts) { attempts.clear(); });
  core.telegram.wrong_code_count.with([](uint64_t& n) { n = 0; });
  return setting_write(core, "telegram_pairing", new_pairing_code());
}

}  // namespace pellakin::telegram

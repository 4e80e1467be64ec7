#include "engine/src/telegram/bot_loop.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/telegram/bot_api.hpp"
#include "engine/src/telegram/telegram_settings.hpp"
#include "engine/src/vault/vault_rows.hpp"

namespace pellakin::telegram {
namespace {

constexpr int64_t flood_window_ms = 60'000;
constexpr std::size_t flood_limit = 20;
constexpr std::size_t longest_message = 4000;
constexpr int64_t queue_limit = 20;
constexpr uint64_t wrong_codes_before_rotation = 10;

std::optional<int64_t> int64_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return json::as_int64(*it);
}

std::string text_member_or_empty(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A signed decimal (a leading "+" allowed); anything else is 0.
int64_t read_offset(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  std::string_view s = *stored;
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return value;
}

std::string chat_name(const Json& chat) {
  std::string name = text_member_or_empty(chat, "title");
  if (name.empty()) {
    name = std::string(text::trim(text_member_or_empty(chat, "first_name") + " " + text_member_or_empty(chat, "last_name")));
  }
  if (name.empty()) name = text_member_or_empty(chat, "username");
  if (name.empty()) name = "Telegram chat";
  return text::copy_n_chars(name, 80);
}

void reply(const std::string& child_path, const std::string& token, int64_t chat_id, std::string_view text,
           const core::StopFlag& stop) {
  (void)telegram_send_text(child_path, token, chat_id, text, stop);
}

// The bot's own rotations keep the attempts: a chat that already tried stays out.
void rotate_keeping_attempts(core::Core& core) {
  auto attempts = core.telegram.pairing_attempts.with([](std::set<int64_t>& held) { return std::exchange(held, {}); });
  (void)rotate_pairing_code(core);
  core.telegram.pairing_attempts.with([&](std::set<int64_t>& held) { held = std::move(attempts); });
  telegram_status(core);
}

// True when the chat is over its flood limit; otherwise the message is counted.
bool flooded(core::Core& core, int64_t chat_id, int64_t now) {
  return core.telegram.chat_flood.with([&](std::map<int64_t, std::vector<int64_t>>& flood) {
    for (auto it = flood.begin(); it != flood.end();) {
      std::erase_if(it->second, [&](int64_t t) { return t <= now - flood_window_ms; });
      it = it->second.empty() ? flood.erase(it) : std::next(it);
    }
    auto& times = flood[chat_id];
    if (times.size() >= flood_limit) return true;
    times.push_back(now);
    return false;
  });
}

void handle_paired(core::Core& core, int64_t chat_id, const std::optional<std::string>& text,
                   const std::string& token, const std::string& child_path, const core::StopFlag& stop) {
  if (flooded(core, chat_id, now_unix_ms())) return;
  if (!text) return reply(child_path, token, chat_id, "Only text messages are supported.", stop);
  if (text::trim(*text).empty()) return;
  if (text::char_count(*text) > longest_message) {
    return reply(child_path, token, chat_id, "That message is over 4000 characters.", stop);
  }
  auto agent = setting_read(core, "telegram_agent");
  if (!agent) return;
  auto queued = core.with_db([&](sqlite::Database& db) { return run::count_queued_tasks(db, *agent); });
  if (queued && *queued >= queue_limit) {
    return reply(child_path, token, chat_id, "The agent already has 20 queued tasks.", stop);
  }
  std::string name;
  for (const auto& c : telegram_chats_read(core)) {
    if (c.id == chat_id) {
      name = c.name;
      break;
    }
  }
  bool failed = false;
  {
    // Held across the queueing: the run cannot end before its chat is recorded.
    std::lock_guard lock(core.telegram.tasks_lock);
    auto task = queue_telegram_message(core, *agent, fmt::format("[from Telegram {}] {}", text::one_line(name), *text));
    if (task) core.telegram.tasks[task->id] = chat_id;
    failed = !task;
  }
  if (failed) reply(child_path, token, chat_id, "The agent could not take that message.", stop);
}

void handle_pairing(core::Core& core, int64_t chat_id, const Json& chat, const std::optional<std::string>& text,
                    const std::string& token, const std::string& child_path, const core::StopFlag& stop) {
  if (!text) return;
  std::string_view command = text::trim(*text);
  if (!command.starts_with("/pair")) return;
  std::string code(text::trim(command.substr(5)));
  bool first_try = core.telegram.pairing_attempts.with([&](std::set<int64_t>& a) { return a.insert(chat_id).second; });
  if (!first_try) return;
  auto current = setting_read(core, "telegram_pairing");
  if (!current) return;
  if (code != *current) {
    uint64_t wrong = core.telegram.wrong_code_count.with([](uint64_t& n) { return ++n; });
    if (wrong >= wrong_codes_before_rotation) rotate_keeping_attempts(core);
    return;
  }
  auto chats = telegram_chats_read(core);
  chats.push_back(TelegramChat{chat_id, chat_name(chat)});
  if (!telegram_chats_write(core, chats)) return;
  rotate_keeping_attempts(core);
  reply(child_path, token, chat_id, "Paired. Messages here now reach the agent.", stop);
}

}  // namespace

void handle_telegram_update(core::Core& core, const Json& update, const std::string& token,
                            const std::string& child_path, const core::StopFlag& stop) {
  if (!update.is_object()) return;
  auto message = update.find("message");
  if (message == update.end() || !message->is_object()) return;
  auto chat = message->find("chat");
  if (chat == message->end() || !chat->is_object()) return;
  auto type = chat->find("type");
  if (type == chat->end() || *type != "private") return;
  auto chat_id = int64_member(*chat, "id");
  if (!chat_id) return;
  std::optional<std::string> text;
  if (auto t = message->find("text"); t != message->end() && t->is_string()) text = t->get<std::string>();
  auto paired = telegram_chats_read(core);
  bool known = std::any_of(paired.begin(), paired.end(), [&](const TelegramChat& c) { return c.id == *chat_id; });
  if (known) handle_paired(core, *chat_id, text, token, child_path, stop);
  else handle_pairing(core, *chat_id, *chat, text, token, child_path, stop);
}

Result<run::Task> queue_telegram_message(core::Core& core, std::string_view agent_id, std::string_view prompt) {
  if (auto ok = chat::check_message_target(core, agent_id, prompt); !ok) return std::unexpected(ok.error());
  auto task = chat::store_message_with_task(core, agent_id, prompt, std::nullopt, std::nullopt);
  if (!task) return task;
  core::locked_set_insert(core.prompt_task_ids, task->id);
  chat::announce_queued_task(core, *task);
  return task;
}

void sleep_unless_stopped(const core::StopFlag& stop, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline && !stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void telegram_update(core::CorePtr core, core::StopFlag stop) {
  double backoff = 0;
  while (!stop->load()) {
    std::optional<std::string> error;
    auto token = vault::vault_store(*core)->get(std::string(kTokenName));
    if (!token || !*token) {
      error = "The bot token could not be read from the keychain";
    } else {
      rt::register_secrets(**token);
      const std::string child_path = *shared_child_path(*core);
      Json body = Json::object();
      body["offset"] = read_offset(setting_read(*core, "telegram_offset"));
      body["timeout"] = 25;
      body["allowed_updates"] = Json::array({"message"});
      auto updates = telegram_call(child_path, **token, "getUpdates", body, 35, stop);
      if (!updates) error = updates.error();
      else if (updates->is_array()) {
        for (const auto& update : *updates) {
          if (stop->load()) break;
          if (!update.is_object()) continue;
          if (auto id = int64_member(update, "update_id"); id && *id < INT64_MAX) {
            // Stored before the update is acted on: an interrupted one is not delivered again.
            if (auto saved = setting_write(*core, "telegram_offset", std::to_string(*id + 1)); !saved) {
              error = saved.error();
              break;
            }
          }
          handle_telegram_update(*core, update, **token, child_path, stop);
        }
      }
    }
    if (!error) {
      set_telegram_error(*core, std::nullopt);
      backoff = 0;
      continue;
    }
    if (stop->load()) break;
    set_telegram_error(*core, error);
    backoff = backoff == 0 ? 2 : std::min(backoff * 2, 60.0);
    sleep_unless_stopped(stop, backoff);
  }
}

void start_telegram_bot(core::Core& core) {
  if (!telegram_enabled_setting(core)) {
    stop_telegram_bot(core);
    set_telegram_error(core, std::nullopt);
    return;
  }
  auto self = core.weak_from_this().lock();
  if (!self) return;
  core.telegram.bot_slot.with([&](core::StopFlag& slot) {
    if (slot) return;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread bot(telegram_update, self, flag);
      pthread_setname_np(bot.native_handle(), "telegram-bot");
      bot.detach();
      slot = std::move(flag);
    } catch (const std::system_error&) {
      // No thread, no bot: the slot stays empty and a later start tries again.
    }
  });
}

void stop_telegram_bot(core::Core& core) {
  auto flag = core.telegram.bot_slot.with([](core::StopFlag& slot) { return std::exchange(slot, nullptr); });
  if (flag) flag->store(true);
}

}  // namespace pellakin::telegram

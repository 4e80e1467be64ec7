#include "engine/src/telegram/telegram_reply.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/src/core/core.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/telegram/bot_api.hpp"
#include "engine/src/telegram/telegram_settings.hpp"
#include "engine/src/vault/vault_rows.hpp"

namespace pellakin::telegram {
namespace {

std::optional<int64_t> take_telegram_task(core::Core& core, int64_t task_id) {
  std::lock_guard lock(core.telegram.tasks_lock);
  auto node = core.telegram.tasks.extract(task_id);
  if (!node) return std::nullopt;
  return node.mapped();
}

// The answer the run linked to its task (the newest assistant message of the run).
std::optional<std::string> run_answer(core::Core& core, int64_t task_id) {
  auto text = core.with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>(
        "SELECT m.content FROM task_answers a JOIN messages m ON m.id = a.message_id WHERE a.task_id = ?1", task_id);
  });
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace

void send_telegram_reply(core::Core& core, int64_t chat_id, const std::string& text) {
  auto token = vault::vault_store(core)->get(std::string(kTokenName));
  if (!token || !*token) return;
  rt::register_secrets(**token);
  auto path = shared_child_path(core);
  (void)telegram_send_text(*path, **token, chat_id, text, telegram_stop_flag(core));
}

void telegram_reply_thread(core::CorePtr core, int64_t chat_id, std::string text) {
  send_telegram_reply(*core, chat_id, text);
}

void telegram_after_run(core::Core& core, int64_t task_id, std::string_view status) {
  auto chat_id = take_telegram_task(core, task_id);
  if (!chat_id || !telegram_enabled_setting(core)) return;
  auto chats = telegram_chats_read(core);
  if (std::none_of(chats.begin(), chats.end(), [&](const TelegramChat& c) { return c.id == *chat_id; })) return;
  std::string text = "The task failed.";
  if (status == "cancelled") text = "The task was cancelled.";
  if (status == "done") {
    if (auto answer = run_answer(core, task_id)) text = *answer;
  }
  text = rt::redact_secrets(text);
  auto self = core.weak_from_this().lock();
  if (!self) return;
  try {
    std::thread(telegram_reply_thread, std::move(self), *chat_id, std::move(text)).detach();
  } catch (const std::system_error&) {
    // Without a thread the answer is not sent, like any other failed reply.
  }
}

}  // namespace pellakin::telegram

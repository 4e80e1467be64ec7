#include "engine/src/telegram/telegram_commands.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/telegram/bot_api.hpp"
#include "engine/src/telegram/bot_loop.hpp"
#include "engine/src/telegram/telegram_settings.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::telegram {
namespace {

using dispatch::CommandReply;

CommandReply state_reply(core::Core& core) {
  auto state = telegram_state(core);
  if (!state) return std::unexpected(state.error());
  return json::write(telegram_state_json(*state));
}

struct TelegramChange {
  std::optional<bool> enabled;
  std::optional<std::string> token;
  std::optional<std::string> agent_id;
  std::optional<bool> rotate_pairing;
};

// A new token: checked with getMe, stored, and the name and offset written.
Status take_new_token(core::Core& core, const std::string& token, bool& stored_token) {
  auto me = telegram_call(*shared_child_path(core), token, "getMe", Json::object(), 15,
                          std::make_shared<std::atomic<bool>>(false));
  if (!me) return std::unexpected(me.error());
  std::string bot_name;
  if (me->is_object()) {
    auto name = me->find("username");
    if (name != me->end() && name->is_string()) bot_name = name->get<std::string>();
  }
  auto stored = vault::vault_store_secret(core, std::string(kTokenName), token, "Telegram bot", "manual");
  if (!stored) return std::unexpected(stored.error());
  stored_token = true;
  // The old bot stops before the offset goes back to 0, so its last poll cannot write over it.
  stop_telegram_bot(core);
  if (auto ok = setting_write(core, "telegram_bot_name", bot_name); !ok) return ok;
  return setting_write(core, "telegram_offset", "0");
}

Status apply_rest(core::Core& core, const TelegramChange& change) {
  if (change.agent_id) {
    if (!change.agent_id->empty() && !core::get_agent(core, *change.agent_id)) return fail("Unknown agent");
    if (auto ok = setting_write(core, "telegram_agent", *change.agent_id); !ok) return ok;
  }
  if (change.rotate_pairing == true) {
    if (auto ok = rotate_pairing_code(core); !ok) return ok;
  }
  if (change.enabled == true) {
    auto has_token = telegram_has_token(core);
    if (!has_token) return std::unexpected(has_token.error());
    if (!*has_token) return fail("Add a bot token first");
    if (!setting_read(core, "telegram_agent")) return fail("Choose an agent first");
    if (!setting_read(core, "telegram_pairing")) {
      if (auto ok = rotate_pairing_code(core); !ok) return ok;
    }
    if (auto ok = setting_write(core, "telegram_enabled", "true"); !ok) return ok;
  } else if (change.enabled == false) {
    if (auto ok = setting_write(core, "telegram_enabled", "false"); !ok) return ok;
  }
  return {};
}

CommandReply set_telegram_body(core::Core& core, const TelegramChange& change) {
  bool new_token = false;
  if (change.token) {
    std::string token(text::trim(*change.token));
    if (!valid_bot_token(token)) return fail("Invalid bot token");
    // Once stored, the new token always gets its bot, whatever fails later.
    auto taken = take_new_token(core, token, new_token);
    if (!taken) {
      if (new_token) start_telegram_bot(core);
      return std::unexpected(taken.error());
    }
  }
  auto rest = apply_rest(core, change);
  if (!rest) {
    if (new_token) start_telegram_bot(core);
    return std::unexpected(rest.error());
  }
  start_telegram_bot(core);
  telegram_status(core);
  return state_reply(core);
}

}  // namespace

bool valid_bot_token(std::string_view token) {
  auto colon = token.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : token.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
  }
  std::string_view rest = token.substr(colon + 1);
  if (rest.empty() || rest.size() > 128) return false;
  for (char c : rest) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<dispatch::BlockingJob> get_telegram_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() { return state_reply(*core); });
}

rt::Task<CommandReply> set_telegram_command(dispatch::CommandContext ctx, SetTelegramRequest r) {
  TelegramChange change;
  change = TelegramChange{r.enabled, std::move(r.token), std::move(r.agent_id), r.rotate_pairing};
  auto body = [core = ctx.core, change = std::move(change)]() { return set_telegram_body(*core, change); };
  co_return co_await rt::run_blocking(body);
}

Result<dispatch::BlockingJob> remove_telegram_chat_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return dispatch::BlockingJob([core = ctx.core, id = r.id]() -> CommandReply {
    auto chats = telegram_chats_read(*core);
    auto removed = std::erase_if(chats, [&](const TelegramChat& c) { return c.id == id; });
    if (removed == 0) return fail("Unknown chat");
    if (auto ok = telegram_chats_write(*core, chats); !ok) return std::unexpected(ok.error());
    telegram_status(*core);
    return state_reply(*core);
  });
}

}  // namespace pellakin::telegram

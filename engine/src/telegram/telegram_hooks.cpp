#include "engine/src/telegram/telegram_hooks.hpp"

#include "engine/src/core/effects.hpp"
#include "engine/src/memory/agent_op.hpp"
#include "engine/src/telegram/bot_loop.hpp"
#include "engine/src/telegram/telegram_posts.hpp"
#include "engine/src/telegram/telegram_reply.hpp"
#include "engine/src/telegram/telegram_settings.hpp"
#include "engine/src/vault/vault_entries.hpp"

namespace pellakin::telegram {
namespace {

// The vault has switched the bot off in the settings; the running bot follows.
void bot_token_removed(core::Core& core) {
  start_telegram_bot(core);
  telegram_status(core);
}

// A queued task from Telegram that the owner cancelled never reaches the run end.
void queued_telegram_task_cancelled(core::Core& core, int64_t task_id) { telegram_after_run(core, task_id, "cancelled"); }

}  // namespace

void install_telegram_hooks() {
  core::set_telegram_task_cancel(queued_telegram_task_cancelled);
  vault::set_bot_token_removed_hook(bot_token_removed);
  memory::set_telegram_op_handlers({run_telegram_post, telegram_post_allowed});
}

}  // namespace pellakin::telegram

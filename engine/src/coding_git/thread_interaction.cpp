#include "engine/src/coding_git/thread_interaction.hpp"

#include <fmt/format.h>

#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/coding_git/thread_workspace.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::coding_git {

Result<chat::Thread> set_thread_interaction_body(core::Core& core, int64_t thread_id, const std::string& mode) {
  if (mode != "default" && mode != "plan") return fail("Invalid interaction mode");
  auto updated = core.with_db([&](sqlite::Database& db) -> Result<chat::Thread> {
    auto hidden = chat::thread_hidden_or_channel(db, thread_id);
    if (!hidden) return fail(db::sql_error_text(hidden.error()));
    if (*hidden) return fail("Unknown thread");
    auto st = db.query(fmt::format("UPDATE threads SET interaction = ?2 WHERE id = ?1 RETURNING {}", chat::THREAD_COLUMNS),
                       thread_id, mode);
    if (!st) return fail("Unknown thread");
    auto thread = chat::first_thread(*st);
    if (!thread || !*thread) return fail("Unknown thread");
    return std::move(**thread);
  });
  if (updated) emit_thread_workspace(core, *updated);
  return updated;
}

Result<dispatch::BlockingJob> set_thread_interaction_command(const dispatch::CommandContext& ctx,
                                                             ThreadInteractionRequest r) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r)]() -> dispatch::CommandReply {
    return chat::take_thread_reply(set_thread_interaction_body(*core, r.thread_id, r.mode));
  });
}

}  // namespace pellakin::coding_git

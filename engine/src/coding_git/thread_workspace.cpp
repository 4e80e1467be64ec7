#include "engine/src/coding_git/thread_workspace.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/core/load_settings.hpp"

namespace pellakin::coding_git {

Result<chat::Thread> set_thread_workspace(core::Core& core, int64_t thread_id, const WorkspaceColumns& c) {
  auto updated = core.with_db([&](sqlite::Database& db) -> Result<chat::Thread> {
    auto st = db.query(fmt::format("UPDATE threads SET workspace_state = ?2, worktree_path = ?3, branch = ?4, "
                                   "base_ref = ?5, workspace_error = ?6 WHERE id = ?1 RETURNING {}",
                                   chat::THREAD_COLUMNS),
                       thread_id, c.state, c.path, c.branch, c.base_ref, c.error);
    if (!st) return fail(db::sql_error_text(st.error()));
    auto thread = chat::first_thread(*st);
    if (!thread) return fail(db::sql_error_text(thread.error()));
    if (!*thread) return fail("Unknown thread");
    return std::move(**thread);
  });
  if (updated) emit_thread_workspace(core, *updated);
  return updated;
}

void emit_thread_workspace(core::Core& core, const chat::Thread& thread) {
  Json payload = Json::object();
  payload["threadId"] = thread.id;
  payload["workspace"] = chat::thread_json(thread)["workspace"];
  core::emit_event_json(core, core::events::thread_workspace, payload);
  chat::emit_thread_event(core, thread);
}

std::string worktrees_dir(core::Core& core) {
  auto settings = core::load_settings(core);
  if (settings && settings->coding_worktrees_dir) return *settings->coding_worktrees_dir;
  return (core.data_dir / "worktrees").string();
}

}  // namespace pellakin::coding_git

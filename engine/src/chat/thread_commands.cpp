#include "engine/src/chat/thread_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/sqlite/column.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/chat/thread_title.hpp"

namespace pellakin::chat {

Result<std::string> take_thread_reply(const Result<Thread>& result) {
  if (!result) return std::unexpected(result.error());
  return write_thread_json(*result);
}

Result<Thread> create_thread(core::Core& core, const std::string& agent_id, const std::optional<std::string>& title) {
  return insert_thread_row(core, agent_id, title);
}

Result<std::string> list_threads(core::Core& core, const std::string& agent_id, bool include_archived) {
  return core.with_db([&](sqlite::Database& db) -> Result<std::string> {
    auto st = db.query(fmt::format("SELECT {} FROM threads WHERE agent_id = ?1 AND (archived = 0 OR ?2) AND "
                                   "channel_id IS NULL AND hidden = 0 ORDER BY updated_at DESC, id DESC",
                                   THREAD_COLUMNS),
                       agent_id, include_archived);
    if (!st) return std::unexpected(st.error().message);
    std::string out = "[";
    for (bool first = true;; first = false) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error().message);
      if (!*has) break;
      auto t = thread_from_row(*st);
      if (!t) return std::unexpected(t.error().message);
      if (!first) out += ',';
      out += write_thread_json(*t);
    }
    out += ']';
    return out;
  });
}

Result<Thread> rename_thread(core::Core& core, int64_t thread_id, std::string_view title) {
  auto checked = check_thread_title(title);
  if (!checked) return std::unexpected(checked.error());
  auto renamed = core.with_db([&](sqlite::Database& db) -> Result<Thread> {
    auto st = db.query(fmt::format("UPDATE threads SET title = ?2, title_source = 'user' WHERE id = ?1 AND "
                                   "channel_id IS NULL AND hidden = 0 RETURNING {}",
                                   THREAD_COLUMNS),
                       thread_id, *checked);
    if (!st) return std::unexpected(st.error().message);
    auto has = st->step();
    if (!has) return std::unexpected(has.error().message);
    if (!*has) return fail("Unknown thread");
    auto t = thread_from_row(*st);
    if (!t) return std::unexpected(t.error().message);
    return std::move(*t);
  });
  if (renamed) emit_thread_event(core, *renamed);
  return renamed;
}

Result<Thread> archive_thread(core::Core& core, int64_t thread_id, bool archived) {
  // The store also ends the chat's kept-alive programs when archiving.
  return set_thread_archived(core, thread_id, archived);
}

Status delete_thread(core::Core& core, int64_t thread_id) {
  // Read first: the thread's tasks go with its row.
  std::string agent_id;
  std::vector<int64_t> checkpointed;
  if (auto thread = load_thread_locked(core, thread_id)) {
    agent_id = thread->agent_id;
    checkpointed = thread_checkpoint_tasks(core, agent_id, thread_id);
  }
  auto deleted = delete_thread_data(core, thread_id);
  if (!deleted) return deleted;
  auto& drop = thread_worktree_hooks().drop_checkpoints;
  if (!checkpointed.empty() && drop) drop(core, agent_id, thread_id, std::move(checkpointed));
  return {};
}

std::vector<int64_t> thread_checkpoint_tasks(core::Core& core, const std::string& agent_id,
                                             std::optional<int64_t> thread_id) {
  return core.with_db([&](sqlite::Database& db) {
    return sqlite::query_column<int64_t>(db,
                                         "SELECT id FROM tasks WHERE agent_id = ?1 AND (?2 IS NULL OR thread_id = ?2) "
                                         "AND (checkpoint_before IS NOT NULL OR checkpoint_after IS NOT NULL)",
                                         agent_id, thread_id)
        .value_or(std::vector<int64_t>());
  });
}

}  // namespace pellakin::chat

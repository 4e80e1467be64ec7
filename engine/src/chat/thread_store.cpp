#include "engine/src/chat/thread_store.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/chat/thread_title.hpp"
#include "engine/src/chat/thread_teardown.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/run/cancelled_task.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::chat {

sqlite::Result<std::optional<Thread>> first_thread(sqlite::Statement& st) {
  auto has = st.step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<Thread>();
  auto t = thread_from_row(st);
  st.reset();
  if (!t) return std::unexpected(t.error());
  return std::optional<Thread>(std::move(*t));
}

ThreadWorktreeHooks& thread_worktree_hooks() {
  static auto* hooks = new ThreadWorktreeHooks();
  return *hooks;
}

namespace {

sqlite::Result<bool> exists(sqlite::Database& db, std::string_view sql, int64_t id) {
  auto v = db.query_value<int64_t>(sql, id);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0) != 0;
}

}  // namespace

Result<int64_t> count_open_threads(sqlite::Database& db, const std::string& agent_id) {
  auto n = db.query_value<int64_t>(
      "SELECT COUNT(*) FROM threads WHERE agent_id = ?1 AND archived = 0 AND channel_id IS NULL AND hidden = 0",
      agent_id);
  if (!n) return std::unexpected(n.error().message);
  return n->value_or(0);
}

sqlite::Result<std::optional<Thread>> load_thread(sqlite::Database& db, int64_t thread_id) {
  auto st = db.cached(fmt::format("SELECT {} FROM threads WHERE id = ?1", THREAD_COLUMNS));
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(thread_id); !b) return std::unexpected(b.error());
  return first_thread(**st);
}

std::optional<Thread> load_thread_locked(core::Core& core, int64_t thread_id) {
  auto t = core.with_db([&](sqlite::Database& db) { return load_thread(db, thread_id); });
  if (!t) return std::nullopt;
  return *t;
}

void emit_thread_event(core::Core& core, const Thread& thread) {
  core::emit_event_json(core, core::events::thread, thread_json(thread));
}

sqlite::Result<bool> thread_hidden_or_channel(sqlite::Database& db, int64_t thread_id) {
  return exists(db, "SELECT EXISTS(SELECT 1 FROM threads WHERE id = ?1 AND (channel_id IS NOT NULL OR hidden = 1))",
                thread_id);
}

sqlite::Result<bool> thread_has_running_task(sqlite::Database& db, int64_t thread_id) {
  return exists(db, "SELECT EXISTS(SELECT 1 FROM tasks WHERE thread_id = ?1 AND status = 'running')", thread_id);
}

sqlite::Result<bool> thread_has_history(sqlite::Database& db, int64_t thread_id) {
  return exists(db,
                "SELECT EXISTS(SELECT 1 FROM tasks WHERE thread_id = ?1) "
                "OR EXISTS(SELECT 1 FROM threads WHERE id = ?1 AND session_id IS NOT NULL)",
                thread_id);
}

namespace {

Status check_thread(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> thread_id,
                    bool open_only) {
  if (!thread_id) return {};
  auto hidden = thread_hidden_or_channel(db, *thread_id);
  if (!hidden) return std::unexpected(hidden.error().message);
  if (*hidden) return fail("Unknown thread");
  auto thread = load_thread(db, *thread_id);
  if (!thread) return std::unexpected(thread.error().message);
  if (!*thread || (*thread)->agent_id != agent_id || (open_only && (*thread)->archived)) return fail("Unknown thread");
  return {};
}

}  // namespace

Status check_thread_of_agent(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> thread_id) {
  return check_thread(db, agent_id, thread_id, true);
}

Status check_agent_thread(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> thread_id) {
  return check_thread(db, agent_id, thread_id, false);
}

sqlite::Result<std::optional<Thread>> set_thread_title(sqlite::Database& db, std::optional<int64_t> thread_id,
                                                       std::string_view text,
                                                       const std::optional<std::string>& fallback) {
  if (!thread_id) return std::optional<Thread>();
  auto title = title_from_text(text);
  if (!title && fallback) title = title_from_text(*fallback);
  if (!title) return std::optional<Thread>();
  auto st = db.query(fmt::format("UPDATE threads SET title = ?2 WHERE id = ?1 AND title_source = 'auto' AND NOT EXISTS "
                                 "(SELECT 1 FROM messages WHERE thread_id = ?1 AND role = 'user') RETURNING {}",
                                 THREAD_COLUMNS),
                     *thread_id, *title);
  if (!st) return std::unexpected(st.error());
  return first_thread(*st);
}

namespace {

// A thread the owner may archive or delete: it exists, is neither a channel nor a hidden
// thread, and no task of it is running.
Result<Thread> idle_owner_thread(sqlite::Database& db, int64_t thread_id) {
  auto thread = load_thread(db, thread_id);
  if (!thread) return std::unexpected(thread.error().message);
  if (!*thread) return fail("Unknown thread");
  auto hidden = thread_hidden_or_channel(db, thread_id);
  if (!hidden) return std::unexpected(hidden.error().message);
  if (*hidden) return fail("Unknown thread");
  auto running = thread_has_running_task(db, thread_id);
  if (!running) return std::unexpected(running.error().message);
  if (*running) return fail("Thread is running");
  return std::move(**thread);
}

// Inside the caller's transaction: the thread's queued tasks, cancelled, for
// run::release_cancelled_task once it has committed.
Result<std::vector<run::Task>> cancel_thread_queue(sqlite::Database& db, int64_t thread_id) {
  static const std::string sql = fmt::format(
      "UPDATE tasks SET status = 'cancelled' WHERE thread_id = ?1 AND status = 'queued' RETURNING {}", run::TASK_COLUMNS);
  auto st = db.query(sql, thread_id);
  if (!st) return std::unexpected(st.error().message);
  std::vector<run::Task> cancelled;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error().message);
    if (!*has) return cancelled;
    auto task = run::map_task_row(*st);
    if (!task) return std::unexpected(task.error().message);
    cancelled.push_back(std::move(*task));
  }
}

}  // namespace

void clear_thread_pending(int64_t thread_id) {
  // A named "any agent" instead of a temporary from nullopt, whose destructor GCC 12 takes for a
  // read of an unset string (-Wmaybe-uninitialized).
  static const std::optional<std::string> any_agent;
  chat::clear_session_approvals(chat::session_approvals(), any_agent, true, thread_id);
}

Result<Thread> set_thread_archived(core::Core& core, int64_t thread_id, bool archived) {
  std::vector<run::Task> cancelled;
  auto changed = core.with_db([&](sqlite::Database& db) -> Result<Thread> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return std::unexpected(tx.error().message);
    auto thread = idle_owner_thread(db, thread_id);
    if (!thread) return std::unexpected(thread.error());
    if (!archived && thread->archived) {
      // Restoring must not make a 51st open thread.
      auto open = count_open_threads(db, thread->agent_id);
      if (!open) return std::unexpected(open.error());
      if (*open > kMaxOpenThreads - 1) return fail("Too many threads");
    }
    if (archived) {
      auto queue = cancel_thread_queue(db, thread_id);
      if (!queue) return std::unexpected(queue.error());
      cancelled = std::move(*queue);
    }
    auto st = db.query(fmt::format("UPDATE threads SET archived = ?2 WHERE id = ?1 RETURNING {}", THREAD_COLUMNS),
                       thread_id, archived);
    if (!st) return std::unexpected(st.error().message);
    auto updated = first_thread(*st);
    if (!updated) return std::unexpected(updated.error().message);
    if (!*updated) return fail("Unknown thread");
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
    return std::move(**updated);
  });
  if (!changed) return changed;
  for (const auto& task : cancelled) run::release_cancelled_task(core, task, true);
  if (archived) {
    clear_thread_pending(thread_id);
    core::stop_thread_processes(*core.warm_processes, thread_id);
  }
  emit_thread_event(core, *changed);
  if (archived && thread_worktree_hooks().archived) thread_worktree_hooks().archived(core, *changed);
  return changed;
}

Result<Thread> insert_thread_row(core::Core& core, const std::string& agent_id,
                                 const std::optional<std::string>& title) {
  std::string name = "New thread";
  std::string source = "auto";
  if (title && !text::trim(*title).empty()) {
    auto checked = check_thread_title(*title);
    if (!checked) return std::unexpected(checked.error());
    name = std::move(*checked);
    source = "user";
  }
  auto created = core.with_db([&](sqlite::Database& db) -> Result<Thread> {
    auto agent = agent::load_agent(db, agent_id);
    if (!agent) return std::unexpected(agent.error().message);
    if (!*agent) return fail("agent not found");
    auto open = count_open_threads(db, agent_id);
    if (!open) return std::unexpected(open.error());
    if (*open > kMaxOpenThreads - 1) return fail("Too many threads");
    int64_t now = now_unix_ms();
    const auto& coding = (*agent)->coding;
    std::string interaction = coding.enabled ? coding.interaction : "default";
    auto st = db.query(fmt::format("INSERT INTO threads (agent_id, title, title_source, created_at, updated_at, "
                                   "interaction) VALUES (?1, ?2, ?3, ?4, ?4, ?5) RETURNING {}",
                                   THREAD_COLUMNS),
                       agent_id, name, source, now, interaction);
    if (!st) return std::unexpected(st.error().message);
    auto thread = first_thread(*st);
    if (!thread) return std::unexpected(thread.error().message);
    if (!*thread) return fail("Query returned no rows");
    return std::move(**thread);
  });
  if (created) emit_thread_event(core, *created);
  return created;
}

Status delete_thread_data(core::Core& core, int64_t thread_id) {
  std::optional<Thread> deleted;
  std::vector<run::Task> cancelled;
  std::vector<int64_t> held_cards;
  auto files = core.with_db([&](sqlite::Database& db) -> Result<std::vector<Attachment>> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return std::unexpected(tx.error().message);
    auto thread = idle_owner_thread(db, thread_id);
    if (!thread) return std::unexpected(thread.error());
    deleted = *thread;
    auto attachments = thread_attachments(db, thread_id);
    if (!attachments) return std::unexpected(attachments.error());
    // Its queued tasks go with the row: cancelled first, so that what hangs on them outside the
    // database (a usage hold, a card held for the owner's word in the main chat) goes too.
    auto queue = cancel_thread_queue(db, thread_id);
    if (!queue) return std::unexpected(queue.error());
    cancelled = std::move(*queue);
    for (const auto& task : cancelled) {
      auto card = run::held_card(db, task.id);
      if (!card) return std::unexpected(card.error().message);
      if (*card) held_cards.push_back(**card);
    }
    // The goals stay, stopped; the rows of the thread's own tables go with the thread row.
    auto stopped = db.execute(
        "UPDATE goals SET status = 'stopped', reason = 'user_stop', waiting = NULL, resumed_at = NULL, ended_at = ?2 "
        "WHERE thread_id = ?1 AND status IN ('running', 'waiting', 'paused')",
        thread_id, now_unix_ms());
    if (!stopped) return std::unexpected(stopped.error().message);
    for (const char* sql : {"DELETE FROM provider_sessions WHERE thread_id = ?1",
                            "DELETE FROM chat_reads WHERE thread_key = ?1", "DELETE FROM threads WHERE id = ?1"}) {
      if (auto r = db.execute(sql, thread_id); !r) return std::unexpected(r.error().message);
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
    return std::move(*attachments);
  });
  if (!files) return std::unexpected(files.error());
  for (const auto& task : cancelled) run::release_cancelled_task(core, task, false);
  for (int64_t card : held_cards) core::report_held_card_dropped(core, card);
  clear_thread_pending(thread_id);
  core::stop_thread_processes(*core.warm_processes, thread_id);
  delete_attachment_files(core.data_dir, *files);
  if (deleted && thread_worktree_hooks().deleted) thread_worktree_hooks().deleted(core, *deleted);
  return {};
}

}  // namespace pellakin::chat

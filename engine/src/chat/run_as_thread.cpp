#include "engine/src/chat/run_as_thread.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "base/core/clock.hpp"
#include "base/sqlite/column.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/chat/event_payloads.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/chat/thread_title.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/run/task_event.hpp"

namespace pellakin::chat {

namespace {

struct MovedTask {
  Thread thread;
  run::Task task;
  std::optional<int64_t> old_thread;
  std::vector<int64_t> messages;
};

Result<MovedTask> move_task_rows(sqlite::Database& db, int64_t task_id) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(tx.error().message);
  auto st = db.query("SELECT agent_id, prompt, thread_id FROM tasks WHERE id = ?1 AND status = 'queued'", task_id);
  if (!st) return fail(st.error().message);
  auto has = st->step();
  if (!has) return fail(has.error().message);
  if (!*has) return fail("Task is not queued");
  const std::string agent_id = st->text(0);
  const std::string prompt = st->text(1);
  const std::optional<int64_t> old_thread = st->opt_int64(2);
  st->reset();
  if (old_thread) {
    auto hidden = thread_hidden_or_channel(db, *old_thread);
    if (!hidden) return fail(hidden.error().message);
    if (*hidden) return fail("Task is not queued");
  }
  auto open = count_open_threads(db, agent_id);
  if (!open) return std::unexpected(open.error());
  if (*open >= kMaxOpenThreads) return fail("Too many threads");
  const std::string title = title_from_text(rt::redact_secrets(prompt)).value_or("New thread");
  const int64_t now = now_unix_ms();
  auto inserted = db.query_value<int64_t>(
      "INSERT INTO threads (agent_id, title, title_source, created_at, updated_at) VALUES (?1, ?2, 'auto', ?3, ?3) "
      "RETURNING id",
      agent_id, title, now);
  if (!inserted) return fail(inserted.error().message);
  if (!*inserted) return fail("Unknown thread");
  const int64_t thread_id = **inserted;
  static const std::string task_sql =
      fmt::format("UPDATE tasks SET thread_id = ?2 WHERE id = ?1 RETURNING {}", run::TASK_COLUMNS);
  auto ts = db.prepare(task_sql);
  if (!ts) return fail(ts.error().message);
  auto task = run::query_row_task(*ts, task_id, thread_id);
  if (!task) return fail(task.error().message);
  if (auto rest = ts->step(); !rest) return fail(rest.error().message);
  ts->reset();
  auto moved = sqlite::query_column<int64_t>(db, "UPDATE messages SET thread_id = ?2 WHERE task_id = ?1 RETURNING id",
                                             task_id, thread_id);
  if (!moved) return fail(moved.error().message);
  std::sort(moved->begin(), moved->end());
  auto thread = load_thread(db, thread_id);
  if (!thread) return fail(thread.error().message);
  if (!*thread) return fail("Unknown thread");
  if (auto c = tx->commit(); !c) return fail(c.error().message);
  return MovedTask{std::move(**thread), std::move(*task), old_thread, std::move(*moved)};
}

}  // namespace

Result<Thread> run_task_as_thread(core::Core& core, int64_t task_id) {
  auto moved = core.with_db([&](sqlite::Database& db) { return move_task_rows(db, task_id); });
  if (!moved) return std::unexpected(moved.error());
  emit_thread_event(core, moved->thread);
  // Every moved message leaves the old chat and shows up in the new one.
  for (int64_t id : moved->messages) {
    emit_message_deleted(core, id, moved->task.agent_id, moved->old_thread);
    auto message = core.with_db([&](sqlite::Database& db) -> std::optional<Message> {
      auto row = load_message_row(db, id);
      if (!row || !*row) return std::nullopt;
      std::vector<Message> one{std::move(**row)};
      if (!load_attachments(db, one.front().agent_id, one)) return std::nullopt;
      return std::move(one.front());
    });
    if (message) core::emit_agent_message(core, write_message_json(*message));
  }
  run::emit_task_event(core, moved->task);
  return std::move(moved->thread);
}

}  // namespace pellakin::chat

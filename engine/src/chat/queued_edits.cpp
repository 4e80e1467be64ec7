#include "engine/src/chat/queued_edits.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/chat/prompt_queue.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/task_event.hpp"

namespace pellakin::chat {

namespace {

struct QueuedEdit {
  run::Task task;
  std::optional<Message> message;
};

Result<QueuedEdit> rewrite_queued_rows(sqlite::Database& db, int64_t task_id, const std::string& text) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(tx.error().message);
  static const std::string task_sql =
      fmt::format("UPDATE tasks SET prompt = ?2 WHERE id = ?1 AND status = 'queued' RETURNING {}", run::TASK_COLUMNS);
  auto st = db.prepare(task_sql);
  if (!st) return fail(st.error().message);
  auto task = run::query_row_task(*st, task_id, text);
  st->reset();
  if (!task) return fail(agent::is_no_rows(task.error()) ? std::string("Task is not queued") : task.error().message);
  // Only the prompt's own message: a task queued again may already carry replies and notes.
  static const std::string message_sql = fmt::format(
      "UPDATE messages SET content = ?2 WHERE task_id = ?1 AND role = 'user' RETURNING {}", MESSAGE_COLUMNS);
  auto ms = db.prepare(message_sql);
  if (!ms) return fail(ms.error().message);
  if (auto b = ms->bind_all(task_id, text); !b) return fail(b.error().message);
  std::vector<Message> changed;
  for (;;) {
    auto has = ms->step();
    if (!has) return fail(has.error().message);
    if (!*has) break;
    if (!changed.empty()) continue;
    auto row = map_message_row(*ms);
    if (!row) return fail(row.error().message);
    changed.push_back(std::move(*row));
  }
  ms->reset();
  QueuedEdit out{std::move(*task), std::nullopt};
  if (!changed.empty()) {
    if (auto loaded = load_attachments(db, changed.front().agent_id, changed); !loaded) {
      return std::unexpected(loaded.error());
    }
    out.message = std::move(changed.front());
  }
  if (auto c = tx->commit(); !c) return fail(c.error().message);
  return out;
}

}  // namespace

Result<run::Task> update_queued_task(core::Core& core, int64_t task_id, std::string_view content) {
  const std::string_view trimmed = text::trim(content);
  if (trimmed.empty()) return fail("Message is empty");
  if (auto ok = check_message_length(trimmed); !ok) return std::unexpected(ok.error());
  const std::string text = rt::redact_secrets(trimmed);
  auto edit = core.with_db([&](sqlite::Database& db) { return rewrite_queued_rows(db, task_id, text); });
  if (!edit) return std::unexpected(edit.error());
  if (edit->message) core::emit_agent_message(core, write_message_json(*edit->message));
  run::emit_task_event(core, edit->task);
  return std::move(edit->task);
}

Result<Message> react_to_message(core::Core& core, int64_t message_id, std::optional<std::string_view> emoji) {
  if (emoji && std::find(REACTIONS.begin(), REACTIONS.end(), *emoji) == REACTIONS.end()) {
    return fail("Unknown reaction");
  }
  return core.with_db([&](sqlite::Database& db) -> Result<Message> {
    static const std::string sql = fmt::format("UPDATE messages SET reaction = ?2 WHERE id = ?1 RETURNING {}", MESSAGE_COLUMNS);
    auto st = db.prepare(sql);
    if (!st) return fail(st.error().message);
    const std::optional<std::string> value = emoji ? std::optional<std::string>(std::string(*emoji)) : std::nullopt;
    auto row = query_row_message(*st, message_id, value);
    if (!row) return fail(agent::is_no_rows(row.error()) ? std::string("Message not found") : row.error().message);
    // RETURNING rows are only final once the statement has run to its end.
    if (auto rest = st->step(); !rest) return fail(rest.error().message);
    st->reset();
    std::vector<Message> one{std::move(*row)};
    if (auto loaded = load_attachments(db, one.front().agent_id, one); !loaded) return std::unexpected(loaded.error());
    return std::move(one.front());
  });
}

}  // namespace pellakin::chat

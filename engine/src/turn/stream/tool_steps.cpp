#include "engine/src/turn/stream/tool_steps.hpp"

#include "base/sqlite/one_commit.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::turn {

sqlite::Result<chat::Message> insert_tool_message(sqlite::Database& db, std::string_view agent_id,
                                                  std::optional<int64_t> thread_id, std::string_view content,
                                                  const std::optional<run::Step>& step) {
  if (!step) return chat::insert_message(db, agent_id, thread_id, "tool", content);
  // The message and its step in one commit: never a step's message without its step.
  return sqlite::in_one_commit(db, [&](sqlite::Database& in) -> sqlite::Result<chat::Message> {
    auto inserted = chat::insert_message(in, agent_id, thread_id, "tool", content);
    if (!inserted) return inserted;
    auto updated = set_message_step(in, inserted->id, *step);
    if (!updated) return std::unexpected(updated.error());
    if (!*updated) return std::unexpected(agent::no_rows_error());
    return std::move(**updated);
  });
}

sqlite::Result<std::optional<chat::Message>> set_message_step(sqlite::Database& db, int64_t message_id,
                                                              const run::Step& step) {
  auto st = db.prepare(std::string("UPDATE messages SET step = ?2 WHERE id = ?1 RETURNING ") +
                       std::string(chat::MESSAGE_COLUMNS));
  if (!st) return std::unexpected(st.error());
  auto row = chat::query_row_message(*st, message_id, run::message_step_json(step));
  if (!row) {
    if (agent::is_no_rows(row.error())) return std::optional<chat::Message>{};
    return std::unexpected(row.error());
  }
  return std::optional<chat::Message>(std::move(*row));
}

void TurnSteps::post(std::string_view content, const std::optional<run::Step>& step,
                     const std::optional<std::string>& call_id) {
  const bool opens = call_id && step && step->status == "running";
  UnsavedMessage line{"tool", rt::redact_secrets(content), step};
  if (opens) line.call_id = call_id;
  unsaved_.store(core_, task_, std::move(line));
  if (!opens) return;
  Open open{0, *step, std::chrono::steady_clock::now()};
  if (auto stored = unsaved_.stored_calls.find(*call_id); stored != unsaved_.stored_calls.end()) {
    open.message_id = stored->second;
    unsaved_.stored_calls.erase(stored);
  }
  open_[*call_id] = std::move(open);
}

void TurnSteps::finish(const std::string& call_id, Open& open, std::string_view status) {
  open.step.status = std::string(status);
  open.step.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - open.started).count();
  if (open.message_id == 0) {
    if (auto stored = unsaved_.stored_calls.find(call_id); stored != unsaved_.stored_calls.end()) {
      open.message_id = stored->second;
      unsaved_.stored_calls.erase(stored);
    } else if (UnsavedMessage* waiting = unsaved_.waiting_line(call_id)) {
      waiting->step = open.step;  // the line is stored with its final step
      waiting->call_id.reset();
      return;
    } else {
      return;
    }
  }
  UnsavedMessage update;
  update.step = open.step;
  update.step_of = open.message_id;
  unsaved_.store(core_, task_, std::move(update));
}

void TurnSteps::close(const std::string& call_id, std::string_view status) {
  auto it = open_.find(call_id);
  if (it == open_.end()) return;
  finish(call_id, it->second, status);
  open_.erase(it);
}

void TurnSteps::close_all(std::string_view status) {
  for (auto& [call_id, open] : open_) finish(call_id, open, status);
  open_.clear();
}

}  // namespace pellakin::turn

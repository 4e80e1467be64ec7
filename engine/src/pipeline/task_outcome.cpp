#include "engine/src/pipeline/task_outcome.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/pipeline/hold_kind.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::pipeline {
namespace {

constexpr int64_t kOpenEnd = std::numeric_limits<int64_t>::max();
constexpr std::size_t kLogTailChars = 8'000;

// The messages of the task's chat between the two bounds (?2, ?3); an absent thread id matches
// only the agent's main chat.
constexpr std::string_view kWindowCte =
    "WITH w AS (SELECT m.id, m.role, m.content, m.step FROM messages m JOIN tasks t ON t.id = ?1 "
    "WHERE m.agent_id = t.agent_id AND m.thread_id IS t.thread_id AND m.id > ?2 AND m.id < ?3) ";

// The query's first row read by `columns`; none when it fails, has no row or the row does not read.
template <class R, std::size_t N>
std::optional<R> first_row(sqlite::Result<sqlite::Statement> st, const record::Field<R> (&columns)[N]) {
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  R out;
  if (!record::read_row<R>(*st, out, columns)) return std::nullopt;
  return out;
}

struct TaskRow {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string status;
  int64_t first_user = 0;
  std::optional<int64_t> answer_id;
};
constexpr record::Field<TaskRow> task_row_columns[] = {
    {record::stored_only, &TaskRow::agent_id, 0},   {record::stored_only, &TaskRow::thread_id, 1},
    {record::stored_only, &TaskRow::status, 2},     {record::stored_only, &TaskRow::first_user, 3},
    {record::stored_only, &TaskRow::answer_id, 4},
};

std::optional<TaskRow> read_task_row(sqlite::Database& db, int64_t task_id) {
  auto st = db.query(
      "SELECT t.agent_id, t.thread_id, t.status, "
      "COALESCE((SELECT MIN(id) FROM messages WHERE task_id = t.id AND role = 'user'), 0), "
      "(SELECT message_id FROM task_answers WHERE task_id = t.id) FROM tasks t WHERE t.id = ?1",
      task_id);
  return first_row(std::move(st), task_row_columns);
}

// Where the task's reply window ends: after its answer, at the next user message, or open.
int64_t window_end(sqlite::Database& db, const TaskRow& t) {
  if (t.answer_id && t.status != "failed") return *t.answer_id == kOpenEnd ? kOpenEnd : *t.answer_id + 1;
  if (t.status == "queued" || t.status == "running") return kOpenEnd;
  auto next = db.query_value<std::optional<int64_t>>(
      "SELECT MIN(id) FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role = 'user' AND id > ?3",
      t.agent_id, t.thread_id, t.first_user);
  if (!next || !*next || !**next) return kOpenEnd;
  return ***next;
}

// Another task's answer inside the window cuts it from below.
int64_t window_start(sqlite::Database& db, const TaskRow& t, int64_t task_id, int64_t upper) {
  auto earlier = db.query_value<int64_t>(
      "SELECT COALESCE(MAX(a.message_id), 0) FROM task_answers a JOIN tasks o ON o.id = a.task_id "
      "WHERE o.agent_id = ?1 AND o.thread_id IS ?2 AND a.task_id != ?3 AND a.message_id < ?4",
      t.agent_id, t.thread_id, task_id, upper);
  int64_t before = earlier && *earlier ? **earlier : 0;
  return std::max(t.first_user, before);
}

// The newest 200 assistant texts and tool steps, oldest first; a tool step as "› " and its first
// line cut to 160 characters.
std::optional<std::string> transcript(sqlite::Database& db, int64_t task_id, int64_t lower, int64_t upper) {
  std::string sql(kWindowCte);
  sql +=
      ", picked AS (SELECT id, role, content, substr(content, 1, instr(content || char(10), char(10)) - 1) AS head "
      "FROM w WHERE role = 'assistant' OR (role = 'tool' AND step IS NOT NULL) ORDER BY id DESC LIMIT 200) "
      "SELECT CASE WHEN role = 'assistant' THEN content "
      "WHEN length(head) > 160 THEN '\u203a ' || substr(head, 1, 160) || '\u2026' ELSE '\u203a ' || head END "
      "FROM picked ORDER BY id";
  auto st = db.query(sql, task_id, lower, upper);
  if (!st) return std::nullopt;
  std::string out;
  bool any = false;
  for (;;) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    if (any) out += '\n';
    out += st->opt_text(0).value_or("");
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<std::string> last_system_message(sqlite::Database& db, int64_t task_id, int64_t lower, int64_t upper) {
  std::string sql(kWindowCte);
  sql += "SELECT content FROM w WHERE role = 'system' ORDER BY id DESC LIMIT 1";
  auto text = db.query_value<std::string>(sql, task_id, lower, upper);
  if (!text || !*text) return std::nullopt;
  return **text;
}

struct MainRow {
  std::string status;
  std::optional<double> cost_usd;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> answer;
  std::optional<std::string> system_note;
  std::optional<std::string> transcript;
  std::optional<std::string> changes_json;
};
// The system note and the transcript are read by their own queries.
constexpr record::Field<MainRow> main_row_columns[] = {
    {record::stored_only, &MainRow::status, 0},  {record::stored_only, &MainRow::cost_usd, 1},
    {record::stored_only, &MainRow::duration_ms, 2}, {record::stored_only, &MainRow::answer, 3},
    {record::stored_only, &MainRow::changes_json, 4},
};

std::optional<MainRow> read_main_row(sqlite::Database& db, int64_t task_id, const TaskRow& t) {
  int64_t upper = window_end(db, t);
  int64_t lower = window_start(db, t, task_id, upper);
  auto st = db.query(
      "SELECT t.status, t.cost_usd, t.duration_ms, "
      "(SELECT m.content FROM task_answers a JOIN messages m ON m.id = a.message_id WHERE a.task_id = t.id), "
      "t.changes_json FROM tasks t WHERE t.id = ?1",
      task_id);
  auto main = first_row(std::move(st), main_row_columns);
  if (!main) return std::nullopt;
  MainRow& out = *main;
  if (out.status == "failed") out.system_note = last_system_message(db, task_id, lower, upper);
  out.transcript = transcript(db, task_id, lower, upper);
  return main;
}

}  // namespace

std::optional<std::string> run_error_of(core::Core& core, int64_t task_id) {
  return core.run_errors.with([&](const auto& errors) -> std::optional<std::string> {
    auto it = errors.find(task_id);
    if (it == errors.end()) return std::nullopt;
    return it->second.text;
  });
}

bool is_finished_status(std::string_view status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

std::optional<TaskOutcome> task_outcome(core::Core& core, int64_t task_id) {
  struct Read {
    TaskRow task;
    MainRow main;
  };
  auto read = core.with_db([&](sqlite::Database& db) -> std::optional<Read> {
    auto task = read_task_row(db, task_id);
    if (!task) return std::nullopt;
    auto main = read_main_row(db, task_id, *task);
    if (!main) return std::nullopt;
    return Read{std::move(*task), std::move(*main)};
  });
  if (!read) return std::nullopt;

  TaskOutcome out;
  out.status = read->main.status;
  out.agent_id = read->task.agent_id;
  out.thread_id = read->task.thread_id;
  out.cost_usd = read->main.cost_usd;
  out.duration_ms = read->main.duration_ms;
  std::optional<std::string> failure;
  if (out.status == "failed") {
    failure = run_error_of(core, task_id);
    if (!failure) failure = read->main.system_note;
  }
  if (read->main.answer) out.answer = rt::redact_secrets(*read->main.answer);
  if (is_finished_status(out.status)) out.changes_json = read->main.changes_json;
  if (out.status == "queued") {
    auto hold = core.usage_holds.with([&](const auto& holds) -> std::optional<core::UsageHold> {
      auto it = holds.find(task_id);
      if (it == holds.end()) return std::nullopt;
      return it->second;
    });
    if (hold) out.limit = TaskLimit{hold->resets_at, rt::redact_secrets(hold->reason), hold_cause(hold->cause, hold->reason)};
  }
  core.with_db([&](sqlite::Database& db) {
    if (auto cost = read_run_cost(db, task_id); cost && *cost) out.usage = **cost;
    auto restarted =
        db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM summary_restarts WHERE task_id = ?1)", task_id);
    out.continued_from_summary = restarted && *restarted && **restarted != 0;
  });
  if (failure) out.error = rt::redact_secrets(*failure);
  if (read->main.transcript) {
    auto tail = last_chars(rt::redact_secrets(*read->main.transcript), kLogTailChars);
    if (!tail.empty()) out.log_tail = std::move(tail);
  }
  return out;
}

}  // namespace pellakin::pipeline

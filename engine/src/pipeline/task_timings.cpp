#include "engine/src/pipeline/task_timings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace pellakin::pipeline {
namespace {

constexpr std::string_view create_sql = R"(CREATE TABLE IF NOT EXISTS task_timings (
    task_id INTEGER PRIMARY KEY REFERENCES tasks(id) ON DELETE CASCADE,
    agent_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    claimed_at INTEGER NOT NULL,
    spawn_at INTEGER,
    first_at INTEGER,
    out_at INTEGER,
    end_at INTEGER,
    queue_ms INTEGER,
    pre_ms INTEGER,
    start_ms INTEGER,
    model_ms INTEGER,
    post_ms INTEGER,
    approval_ms INTEGER,
    total_ms INTEGER,
    check_ms INTEGER
);
CREATE INDEX IF NOT EXISTS task_timings_agent ON task_timings(agent_id, task_id);)";

template <class R>
Status as_status(const R& r) {
  if (!r) return fail(r.error().message);
  return {};
}

int64_t hold(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// One kept statement tells when the table, its index and its last column are
// all there already, so the schema is only compiled when something is missing.
Status ensure_task_timings_table(sqlite::Database& db) {
  // Naming the last column makes the statement fail while the table or the column is missing.
  // The index is looked up among the table's own (pragma_index_list reads the loaded schema)
  // rather than by a walk of sqlite_schema, which took most of this statement's time.
  auto ready = db.query_value<int64_t>(
      "SELECT (SELECT check_ms FROM task_timings WHERE 0) IS NULL AND EXISTS(SELECT 1 FROM "
      "pragma_index_list('task_timings') WHERE name = 'task_timings_agent')");
  if (ready && ready->value_or(0) == 1) return {};
  if (auto r = db.exec(create_sql); !r) return fail(r.error().message);
  auto has = db.query_value<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('task_timings') WHERE name = 'check_ms')");
  if (!has) return fail(has.error().message);
  if (has->value_or(0) == 0) return as_status(db.exec("ALTER TABLE task_timings ADD COLUMN check_ms INTEGER"));
  return {};
}

Status ensure_task_timings_table_once(sqlite::Database& db) {
  // Keyed by the file itself, so a database put in place of another at the same path is looked
  // at again. A file that cannot be looked at is checked every time.
  struct stat st {};
  if (db.path().empty() || ::stat(db.path().c_str(), &st) != 0) return ensure_task_timings_table(db);
  const std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
  static std::mutex lock;
  static std::set<std::pair<dev_t, ino_t>> ready;
  {
    std::lock_guard held(lock);
    if (ready.contains(file)) return {};
  }
  if (auto made = ensure_task_timings_table(db); !made) return made;
  std::lock_guard held(lock);
  ready.insert(file);
  return {};
}

Status timing_claimed(sqlite::Database& db, int64_t task_id, std::string_view agent_id, int64_t created_at, int64_t claimed_at) {
  return as_status(db.execute(
      "INSERT OR REPLACE INTO task_timings (task_id, agent_id, created_at, claimed_at) VALUES (?1, ?2, ?3, ?4)", task_id,
      std::string(agent_id), created_at, claimed_at));
}

Status timing_spawned(sqlite::Database& db, int64_t task_id, int64_t at) {
  return as_status(db.execute("UPDATE task_timings SET spawn_at = ?2 WHERE task_id = ?1 AND spawn_at IS NULL", task_id, at));
}

Status timing_first_output(sqlite::Database& db, int64_t task_id, int64_t at) {
  return as_status(db.execute("UPDATE task_timings SET first_at = ?2 WHERE task_id = ?1 AND first_at IS NULL", task_id, at));
}

Status timing_output(sqlite::Database& db, int64_t task_id, int64_t at) {
  return as_status(db.execute("UPDATE task_timings SET out_at = ?2 WHERE task_id = ?1", task_id, at));
}

Status write_turn_marks(sqlite::Database& db, int64_t task_id, const TurnMarks& marks) {
  if (marks.spawn_at)
    if (auto r = timing_spawned(db, task_id, *marks.spawn_at); !r) return r;
  if (marks.first_at)
    if (auto r = timing_first_output(db, task_id, *marks.first_at); !r) return r;
  if (marks.out_at) return timing_output(db, task_id, *marks.out_at);
  return {};
}

Status timing_add_check(sqlite::Database& db, int64_t task_id, int64_t ms) {
  return as_status(
      db.execute("UPDATE task_timings SET check_ms = COALESCE(check_ms, 0) + ?2 WHERE task_id = ?1", task_id, ms));
}

TimingDurations timing_durations(const TimingPoints& p, int64_t approval_wait_ms, int64_t end_at) {
  const int64_t e = std::max(end_at, p.claimed_at);
  const int64_t c = std::min(p.created_at, p.claimed_at);
  const int64_t s = hold(p.spawn_at.value_or(p.claimed_at), p.claimed_at, e);
  const int64_t f = hold(p.first_at.value_or(s), s, e);
  const int64_t o = hold(p.out_at.value_or(e), f, e);
  TimingDurations d;
  d.end_at = e;
  d.queue_ms = p.claimed_at - c;
  d.pre_ms = s - p.claimed_at;
  d.start_ms = f - s;
  d.approval_ms = std::min(std::max<int64_t>(approval_wait_ms, 0), o - f);
  d.model_ms = (o - f) - d.approval_ms;
  d.check_ms = hold(p.check_ms, 0, e - o);
  d.post_ms = (e - o) - d.check_ms;
  d.total_ms = e - c;
  return d;
}

Status finish_task_timings(sqlite::Database& db, int64_t task_id, std::string_view agent_id,
                           std::optional<int64_t> thread_id, int64_t end_at) {
  auto st = db.query(
      "SELECT created_at, claimed_at, spawn_at, first_at, out_at, COALESCE(check_ms, 0) FROM task_timings WHERE task_id = ?1",
      task_id);
  if (!st) return fail(st.error().message);
  auto row = st->step();
  if (!row) return fail(row.error().message);
  if (!*row) return {};
  TimingPoints p{st->int64(0), st->int64(1), st->opt_int64(2), st->opt_int64(3), st->opt_int64(4), st->int64(5)};
  const int64_t e = std::max(end_at, p.claimed_at);

  int64_t approval = 0;
  auto sum = db.query_value<int64_t>(
      "SELECT COALESCE(SUM(MIN(COALESCE(resolved_at, ?4), ?4) - created_at), 0) FROM approvals WHERE agent_id = ?1 "
      "AND thread_id IS ?2 AND created_at >= ?3 AND created_at <= ?4 AND id NOT IN "
      "(SELECT approval_id FROM workflow_steps WHERE approval_id IS NOT NULL)",
      std::string(agent_id), thread_id, p.claimed_at, e);
  if (sum && *sum) approval = std::max<int64_t>(**sum, 0);

  TimingDurations d = timing_durations(p, approval, end_at);
  // The row and the trim of the agent's old rows are one commit (one WAL append, not two).
  std::optional<sqlite::Transaction> tx;
  if (!db.in_transaction()) {
    if (auto begun = sqlite::Transaction::immediate(db)) tx.emplace(std::move(*begun));
  }
  auto w = db.execute(
      "UPDATE task_timings SET end_at = ?2, queue_ms = ?3, pre_ms = ?4, start_ms = ?5, model_ms = ?6, post_ms = ?7, "
      "approval_ms = ?8, total_ms = ?9, check_ms = ?10 WHERE task_id = ?1",
      task_id, d.end_at, d.queue_ms, d.pre_ms, d.start_ms, d.model_ms, d.post_ms, d.approval_ms, d.total_ms, d.check_ms);
  if (!w) return fail(w.error().message);
  // Everything below the agent's newest kept row goes: a walk of the agent's index entries, not
  // a set of every kept id probed once per row. Fewer rows than kept: no such row, nothing goes.
  auto trimmed = db.execute(
      "DELETE FROM task_timings WHERE agent_id = ?1 AND task_id < "
      "(SELECT task_id FROM task_timings WHERE agent_id = ?1 ORDER BY task_id DESC LIMIT 1 OFFSET ?2)",
      std::string(agent_id), task_timings_kept_per_agent - 1);
  // The durations stay written even when the trim failed.
  if (tx) {
    if (auto c = tx->commit(); !c) return fail(c.error().message);
  }
  return as_status(trimmed);
}

}  // namespace pellakin::pipeline

#include "engine/src/goals/goal_ledger.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/goals/goal_text.hpp"

namespace pellakin::goals {

namespace stdfs = std::filesystem;

namespace {

constexpr int64_t kLedgerFileEvents = 500;
constexpr int64_t kTailEvents = 12;

void write_ledger_file(core::Core& core, const Goal& goal, const std::vector<GoalEvent>& events) {
  const stdfs::path folder = core.data_dir / "goals";
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return;
  // A rename over the old file: a reader never sees half a ledger.
  std::lock_guard lock(goal_tables(core).ledger_file_lock);
  (void)fs::write_file_atomic(folder / fmt::format("{}.md", goal.id), ledger_text(goal, events), 0600);
}

}  // namespace

std::string ledger_text(const Goal& goal, const std::vector<GoalEvent>& events) {
  std::string out = fmt::format("# Goal {}\n\nStatus: {}\n\nCondition:\n\n{}\n\n## Ledger\n\n", goal.id, goal.status,
                                goal.condition);
  for (const auto& e : events) out += fmt::format("- {} [{}] {}\n", e.ts, e.kind, e.text);
  return out;
}

sqlite::Result<GoalEvent> insert_goal_event(sqlite::Database& db, int64_t goal_id, std::optional<int64_t> task_id,
                                            std::string_view kind, std::string_view text,
                                            std::optional<int64_t> writer_reach) {
  auto st = db.query(
      "INSERT INTO goal_events (goal_id, ts, task_id, kind, text, writer_reach) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "RETURNING id, goal_id, ts, task_id, kind, text",
      goal_id, now_unix_ms(), task_id, kind, stored_goal_text(text), writer_reach);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(sqlite::Error{0, "no goal event was stored"});
  auto event = goal_event_from_row(*st);
  if (!event) return event;
  // Stepped to its end: outside a transaction the insert commits only there (a full disk fails
  // there alone).
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  return event;
}

void publish_goal_event(core::Core& core, const GoalEvent& event) {
  core::emit_event_json(core, core::events::goal_event, sorted_keys(goal_event_json(event)));
  auto goal = core.with_db([&](sqlite::Database& db) { return load_goal(db, event.goal_id); });
  if (!goal || !*goal) return;
  auto events = list_goal_events(core, event.goal_id, std::nullopt, kLedgerFileEvents);
  write_ledger_file(core, **goal, events ? *events : std::vector<GoalEvent>{});
}

void add_goal_event(core::Core& core, int64_t goal_id, std::optional<int64_t> task_id, std::string_view kind,
                    std::string_view text, std::optional<int64_t> writer_reach) {
  auto event = core.with_db(
      [&](sqlite::Database& db) { return insert_goal_event(db, goal_id, task_id, kind, text, writer_reach); });
  if (event) publish_goal_event(core, *event);
}

Result<std::vector<GoalEvent>> list_goal_events(core::Core& core, int64_t goal_id, std::optional<int64_t> before,
                                                std::optional<int64_t> limit) {
  const int64_t page = limit ? std::clamp<int64_t>(*limit, 1, 500) : 100;
  return core.with_db([&](sqlite::Database& db) -> Result<std::vector<GoalEvent>> {
    auto exists = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM goals WHERE id = ?1)", goal_id);
    if (!exists) return fail(exists.error().message);
    if (exists->value_or(0) == 0) return fail("Goal not found");
    auto st = db.query(
        "SELECT id, goal_id, ts, task_id, kind, text FROM (SELECT id, goal_id, ts, task_id, kind, text FROM goal_events "
        "WHERE goal_id = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3) ORDER BY id",
        goal_id, before.value_or(INT64_MAX), page);
    if (!st) return fail(st.error().message);
    return sqlite::collect_rows(*st, goal_event_from_row);
  });
}

std::optional<Goal> emit_goal_event(core::Core& core, int64_t goal_id) {
  auto goal = core.with_db([&](sqlite::Database& db) { return load_goal(db, goal_id); });
  if (!goal || !*goal) return std::nullopt;
  core::emit_event_json(core, core::events::goal, sorted_keys(goal_json(**goal)));
  return std::move(**goal);
}

std::string goal_ledger_tail(sqlite::Database& db, int64_t goal_id, const std::function<bool(int64_t)>& within) {
  auto st = db.query(
      "SELECT kind, text, writer_reach FROM (SELECT id, kind, text, writer_reach FROM goal_events WHERE goal_id = ?1 "
      "ORDER BY id DESC LIMIT ?2) ORDER BY id",
      goal_id, kTailEvents);
  if (!st) return {};
  std::string out;
  for (;;) {
    auto row = st->step();
    if (!row) return {};
    if (!*row) break;
    if (!out.empty()) out += '\n';
    const auto writer = st->opt_int64(2);
    if (within && writer && !within(*writer)) {
      // Quoted as a JSON string on one line, so nothing in it passes for a line of the ledger.
      out += fmt::format("- [{} of an earlier sandboxed run: its words, not the user's] {}", st->text(0),
                         json::write(Json(text::one_line(st->text(1)))));
      continue;
    }
    // One line each: a line break in a stored text (an item's failure reason) starts no line of its own.
    out += fmt::format("- [{}] {}", st->text(0), text::one_line(st->text(1)));
  }
  std::string tail = tail_bytes(out, 3072);
  // A line cut in its middle would lose its label: the tail starts at a whole line.
  const bool at_line_start = tail.size() == out.size() || out[out.size() - tail.size() - 1] == '\n';
  if (!at_line_start)
    if (const auto nl = tail.find('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
  return tail;
}

sqlite::Result<std::vector<LedgerWriter>> ledger_tail_writers(sqlite::Database& db, int64_t goal_id, int64_t task_id) {
  // The tail went into the turn's prompt as it was queued; the wrap-up's prompt has none.
  auto st = db.query(
      "SELECT id, writer_reach FROM (SELECT e.id, e.writer_reach FROM goal_events e JOIN tasks t ON t.id = ?2 "
      "WHERE e.goal_id = ?1 AND e.ts <= t.created_at "
      "AND NOT EXISTS (SELECT 1 FROM goals g WHERE g.id = ?1 AND g.wrap_up = ?2) ORDER BY e.id DESC LIMIT ?3) "
      "WHERE writer_reach IS NOT NULL ORDER BY id",
      goal_id, task_id, kTailEvents);
  if (!st) return std::unexpected(st.error());
  return sqlite::collect_rows(*st, [](const sqlite::Statement& row) { return LedgerWriter{row.int64(0), row.int64(1)}; });
}

sqlite::Result<void> widen_ledger_writers(sqlite::Database& db, int64_t goal_id, int64_t oldest, int64_t newest,
                                          int64_t gained) {
  auto done = db.execute(
      "UPDATE goal_events SET writer_reach = writer_reach | ?4 WHERE goal_id = ?1 AND id BETWEEN ?2 AND ?3 "
      "AND writer_reach IS NOT NULL",
      goal_id, oldest, newest, gained);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace pellakin::goals

#include "engine/src/workflows/routines.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/workflows/followups.hpp"

namespace pellakin::workflows {
namespace {

Schedule stored_schedule(const std::string& text, int64_t every_minutes) {
  if (auto value = json::parse(text))
    if (auto schedule = read_schedule(*value)) return std::move(*schedule);
  return Schedule{Schedule::Interval{every_minutes}};
}

sqlite::Result<Routine> routine_from_row(const sqlite::Statement& st) {
  // Every NOT NULL column must hold its type; a stray value fails the whole read.
  for (int col : {0, 3, 4, 5, 11})
    if (st.column_type(col) != SQLITE_INTEGER)
      return std::unexpected(sqlite::Error{SQLITE_MISMATCH, fmt::format("Invalid column type at index {}", col)});
  for (int col : {1, 2, 8, 9, 10})
    if (st.column_type(col) != SQLITE_TEXT)
      return std::unexpected(sqlite::Error{SQLITE_MISMATCH, fmt::format("Invalid column type at index {}", col)});
  Routine r;
  r.id = st.int64(0);
  r.agent_id = st.text(1);
  r.prompt = st.text(2);
  r.every_minutes = st.int64(3);
  r.enabled = st.int64(4) != 0;
  r.next_run_at = st.int64(5);
  r.last_run_at = st.opt_int64(6);
  r.name = st.opt_text(7);
  r.schedule = stored_schedule(st.text(8), r.every_minutes);
  r.limit_policy = st.text(9);
  r.missed_policy = st.text(10);
  r.quiet = st.int64(11) != 0;
  r.sender_reach = st.opt_int64(12);
  return r;
}

sqlite::Result<std::optional<Routine>> first_routine(sqlite::Result<sqlite::Statement> st) {
  if (!st) return std::unexpected(st.error());
  auto rows = collect_routines(*st);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Routine>();
  return std::optional<Routine>(std::move(rows->front()));
}

Json routine_schedule_json(const Routine& r) { return write_schedule(r.schedule); }

constexpr record::Field<Routine> routine_fields[] = {
    {"id", &Routine::id},                       {"agentId", &Routine::agent_id},
    {"prompt", &Routine::prompt},               {"everyMinutes", &Routine::every_minutes},
    {"enabled", &Routine::enabled},             {"nextRunAt", &Routine::next_run_at},
    {"lastRunAt", &Routine::last_run_at},       {"name", &Routine::name},
    {"schedule", &routine_schedule_json},       {"limitPolicy", &Routine::limit_policy},
    {"missedPolicy", &Routine::missed_policy},  {"quiet", &Routine::quiet},
};

}  // namespace

sqlite::Result<std::vector<Routine>> collect_routines(sqlite::Statement& st) {
  return sqlite::collect_rows(st, routine_from_row);
}

sqlite::Result<std::vector<Routine>> load_routines(sqlite::Database& db) {
  auto st = db.prepare(fmt::format("SELECT {} FROM routines ORDER BY id", ROUTINE_COLUMNS));
  if (!st) return std::unexpected(st.error());
  return collect_routines(*st);
}

sqlite::Result<std::optional<Routine>> read_routine(sqlite::Database& db, int64_t id) {
  return first_routine(db.query(fmt::format("SELECT {} FROM routines WHERE id = ?1", ROUTINE_COLUMNS), id));
}

sqlite::Result<std::optional<Routine>> store_routine_run_times(sqlite::Database& db, int64_t id,
                                                               std::optional<int64_t> next_run,
                                                               std::optional<int64_t> last_run) {
  return first_routine(db.query(fmt::format("UPDATE routines SET next_run_at = COALESCE(?2, next_run_at), "
                                            "enabled = CASE WHEN ?2 IS NULL THEN 0 ELSE enabled END, "
                                            "last_run_at = COALESCE(?3, last_run_at) WHERE id = ?1 RETURNING {}",
                                            ROUTINE_COLUMNS),
                                id, next_run, last_run));
}

sqlite::Result<std::optional<Routine>> store_routine_last_run(sqlite::Database& db, int64_t id, int64_t last_run) {
  return first_routine(db.query(
      fmt::format("UPDATE routines SET last_run_at = ?2 WHERE id = ?1 RETURNING {}", ROUTINE_COLUMNS), id, last_run));
}

std::optional<int64_t> next_routine_run(const Routine& routine, int64_t after_ms) {
  if (auto interval = routine.schedule.as<Schedule::Interval>(); interval && interval->every_minutes < 1)
    return std::nullopt;
  return next_run_at(routine.schedule, after_ms);
}

Json routine_json(const Routine& r) { return record::to_json<Routine>(r, routine_fields); }

std::string routines_json_text(const std::vector<Routine>& routines) {
  Json out = Json::array();
  for (const auto& r : routines) out.push_back(routine_json(r));
  return json::write(out);
}

void emit_routine(core::Core& core, const Routine& routine) {
  core::emit_event_json(core, core::events::routine, routine_json(routine));
}

Status parse_limit_policy(std::string_view text) {
  if (text == "wait" || text == "skip") return {};
  return failf("Unknown limit policy: {}", text::quoted_value(text));
}

Status parse_missed_policy(std::string_view text) {
  if (text == "skip" || text == "run-once") return {};
  return failf("Unknown missed policy: {}", text::quoted_value(text));
}

std::optional<std::string> clean_routine_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string clean = rt::redact_secrets(text::trim(*name));
  if (clean.empty()) return std::nullopt;
  return clean;
}

Result<Routine> create_routine_row(core::Core& core, const RoutineInput& in) {
  if (in.every_minutes.has_value() == in.schedule.has_value()) return fail("Give everyMinutes or a schedule");
  Schedule schedule{Schedule::Interval{in.every_minutes.value_or(0)}};
  if (in.schedule) {
    auto read = read_schedule(*in.schedule);
    if (!read) return std::unexpected(read.error());
    schedule = std::move(*read);
  }
  if (text::trim(in.prompt).empty()) return fail("prompt must not be blank");
  const int64_t now = now_unix_ms();
  if (auto ok = check_schedule(schedule, now); !ok) return std::unexpected(ok.error());
  const std::string limit = in.limit_policy.value_or("wait");
  if (auto ok = parse_limit_policy(limit); !ok) return std::unexpected(ok.error());
  const std::string missed = in.missed_policy.value_or("skip");
  if (auto ok = parse_missed_policy(missed); !ok) return std::unexpected(ok.error());
  if (!core::get_agent(core, in.agent_id)) return fail("agent not found");
  auto name = clean_routine_name(in.name);
  const auto* interval = schedule.as<Schedule::Interval>();
  const int64_t every_minutes = interval ? interval->every_minutes : 0;
  auto stored = core.with_db([&](sqlite::Database& db) -> Result<Routine> {
    std::string prompt = rt::redact_secrets(in.prompt);
    auto first = schedule_first_run(schedule, now);
    if (!first) return std::unexpected(first.error());
    auto row = first_routine(db.query(fmt::format("INSERT INTO routines (agent_id, prompt, every_minutes, enabled, "
                                                  "next_run_at, name, schedule_json, limit_policy, missed_policy, "
                                                  "quiet, sender_reach) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, ?9, "
                                                  "?10) RETURNING {}",
                                                  ROUTINE_COLUMNS),
                                      in.agent_id, prompt, every_minutes, *first, name, write_schedule_text(schedule),
                                      limit, missed, in.quiet, in.sender_reach));
    if (!row) return fail(row.error().message);
    if (!*row) return fail("the routine was not stored");
    return std::move(**row);
  });
  if (!stored) return stored;
  emit_routine(core, *stored);
  emit_followups(core);
  return stored;
}

Status remove_routine(core::Core& core, int64_t routine_id) {
  auto deleted =
      core.with_db([&](sqlite::Database& db) { return db.execute("DELETE FROM routines WHERE id = ?1", routine_id); });
  if (!deleted) return fail(deleted.error().message);
  emit_followups(core);
  return {};
}

}  // namespace pellakin::workflows

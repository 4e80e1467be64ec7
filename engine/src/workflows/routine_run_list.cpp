#include "engine/src/workflows/routine_run_list.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/workflows/routines.hpp"

namespace pellakin::workflows {
namespace {

constexpr std::string_view kRoutineRunsSql =
    "SELECT r.id, r.task_id, r.routine_id, t.thread_id, COALESCE(r.outcome, t.status, 'deleted'), r.source, r.reason, "
    "COALESCE(t.created_at, r.at), t.duration_ms, t.cost_usd, t.input_tokens, t.output_tokens "
    "FROM routine_runs r LEFT JOIN tasks t ON t.id = r.task_id WHERE r.routine_id = ?1 ORDER BY r.id DESC LIMIT ?2";

// One reply element, keys in their fixed order; a cost that is not finite is null.
struct RoutineRunEntry {
  int64_t id = 0;
  std::optional<int64_t> task_id;
  int64_t routine_id = 0;
  std::optional<int64_t> thread_id;
  std::string status;
  std::string source;
  std::optional<std::string> reason;
  int64_t started_at = 0;
  std::optional<int64_t> duration_ms;
  std::optional<double> cost_usd;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
};

constexpr record::Field<RoutineRunEntry> routine_run_entry_fields[] = {
    {"id", &RoutineRunEntry::id, 0},                  {"taskId", &RoutineRunEntry::task_id, 1},
    {"routineId", &RoutineRunEntry::routine_id, 2},   {"threadId", &RoutineRunEntry::thread_id, 3},
    {"status", &RoutineRunEntry::status, 4},          {"source", &RoutineRunEntry::source, 5},
    {"reason", &RoutineRunEntry::reason, 6},          {"startedAt", &RoutineRunEntry::started_at, 7},
    {"durationMs", &RoutineRunEntry::duration_ms, 8}, {"costUsd", &RoutineRunEntry::cost_usd, 9},
    {"inputTokens", &RoutineRunEntry::input_tokens, 10}, {"outputTokens", &RoutineRunEntry::output_tokens, 11},
};

sqlite::Result<Json> routine_run_row(const sqlite::Statement& st) {
  RoutineRunEntry entry;
  if (auto read = record::read_row<RoutineRunEntry>(st, entry, routine_run_entry_fields); !read)
    return std::unexpected(read.error());
  return record::to_json<RoutineRunEntry>(entry, routine_run_entry_fields);
}

}  // namespace

int64_t routine_run_page(std::optional<int64_t> limit) { return limit ? std::clamp<int64_t>(*limit, 1, 500) : 50; }

Result<dispatch::BlockingJob> list_routine_runs_command(const dispatch::CommandContext& ctx, dispatch::IdLimitRequest r) {
  return dispatch::BlockingJob([core = ctx.core, routine_id = r.id, limit = r.limit]() -> dispatch::CommandReply {
    // One hold of the lock from the routine lookup to the last row: one consistent reading.
    return core->with_db([&](sqlite::Database& db) -> dispatch::CommandReply {
      auto routine = read_routine(db, routine_id);
      if (!routine) return fail(db::sql_error_text(routine.error()));
      if (!*routine) return fail("routine not found");
      auto st = db.query(kRoutineRunsSql, routine_id, routine_run_page(limit));
      if (!st) return fail(db::sql_error_text(st.error()));
      auto runs = sqlite::collect_rows(*st, routine_run_row);
      if (!runs) return fail(db::sql_error_text(runs.error()));
      return json::write(Json(std::move(*runs)));
    });
  });
}

}  // namespace pellakin::workflows

#include "engine/src/workflows/routine_run_list.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/sqlite/row_values.hpp"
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

Json optional_json(const auto& value) { return value ? Json(*value) : Json(); }

// One reply element, keys in their fixed order.
sqlite::Result<Json> routine_run_row(const sqlite::Statement& st) {
  namespace row = sqlite::row;
  int64_t id = 0, routine_id = 0, started_at = 0;
  std::optional<int64_t> task_id, thread_id, duration, input_tokens, output_tokens;
  std::string status, source;
  std::optional<std::string> reason;
  std::optional<double> cost;
  row::Reader read{st, std::nullopt};
  read(id, row::integer, 0);
  read(task_id, row::opt_integer, 1);
  read(routine_id, row::integer, 2);
  read(thread_id, row::opt_integer, 3);
  read(status, row::text, 4);
  read(source, row::text, 5);
  read(reason, row::opt_text, 6);
  read(started_at, row::integer, 7);
  read(duration, row::opt_integer, 8);
  read(cost, row::opt_real, 9);
  read(input_tokens, row::opt_integer, 10);
  read(output_tokens, row::opt_integer, 11);
  if (read.error) return std::unexpected(*read.error);
  if (cost && !std::isfinite(*cost)) cost.reset();
  Json out = Json::object();
  out["id"] = id;
  out["taskId"] = optional_json(task_id);
  out["routineId"] = routine_id;
  out["threadId"] = optional_json(thread_id);
  out["status"] = status;
  out["source"] = source;
  out["reason"] = optional_json(reason);
  out["startedAt"] = started_at;
  out["durationMs"] = optional_json(duration);
  out["costUsd"] = optional_json(cost);
  out["inputTokens"] = optional_json(input_tokens);
  out["outputTokens"] = optional_json(output_tokens);
  return out;
}

}  // namespace

int64_t routine_run_page(std::optional<int64_t> limit) { return limit ? std::clamp<int64_t>(*limit, 1, 500) : 50; }

Result<dispatch::BlockingJob> list_routine_runs_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, routine_id = a.i64("routine_id"), limit = a.opt_i64("limit")]() -> dispatch::CommandReply {
    // One hold of the lock from the routine lookup to the last row: one consistent reading.
    return core->with_db([&](sqlite::Database& db) -> dispatch::CommandReply {
      auto routine = read_routine(db, routine_id);
      if (!routine) return fail(db::sql_error_text(routine.error()));
      if (!*routine) return fail("routine not found");
      auto st = db.query(kRoutineRunsSql, routine_id, routine_run_page(limit));
      if (!st) return fail(db::sql_error_text(st.error()));
      Json runs = Json::array();
      for (;;) {
        auto has = st->step();
        if (!has) return fail(db::sql_error_text(has.error()));
        if (!*has) break;
        auto run = routine_run_row(*st);
        if (!run) return fail(db::sql_error_text(run.error()));
        runs.push_back(std::move(*run));
      }
      return json::write(runs);
    });
  });
}

}  // namespace pellakin::workflows

#include "engine/src/run/route_log.hpp"

#include <algorithm>
#include <cmath>

#include "base/sqlite/row_values.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::run {
namespace {

Json optional_text_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

sqlite::Result<RouteLogEntry> route_log_row(const sqlite::Statement& st) {
  RouteLogEntry e;
  sqlite::row::Reader r{st, std::nullopt};
  r(e.id, sqlite::row::integer, 0);
  r(e.ts, sqlite::row::integer, 1);
  r(e.agent_id, sqlite::row::text, 2);
  r(e.thread_key, sqlite::row::integer, 3);
  r(e.task_id, sqlite::row::opt_integer, 4);
  r(e.tier, sqlite::row::opt_text, 5);
  r(e.source, sqlite::row::text, 6);
  r(e.reason, sqlite::row::text, 7);
  r(e.confidence, sqlite::row::opt_real, 8);
  r(e.model_from, sqlite::row::opt_text, 9);
  r(e.model_to, sqlite::row::opt_text, 10);
  r(e.applied, sqlite::row::flag, 11);
  if (r.error) return std::unexpected(*r.error);
  return e;
}

}  // namespace

Json route_log_entry_json(const RouteLogEntry& e) {
  Json o = Json::object();
  o["id"] = e.id;
  o["ts"] = e.ts;
  o["agentId"] = e.agent_id;
  o["threadKey"] = e.thread_key;
  o["taskId"] = e.task_id ? Json(*e.task_id) : Json(nullptr);
  o["tier"] = optional_text_json(e.tier);
  o["source"] = e.source;
  o["reason"] = e.reason;
  o["confidence"] = e.confidence && std::isfinite(*e.confidence) ? Json(*e.confidence) : Json(nullptr);
  o["modelFrom"] = optional_text_json(e.model_from);
  o["modelTo"] = optional_text_json(e.model_to);
  o["applied"] = e.applied;
  return o;
}

int64_t route_log_limit(std::optional<int64_t> limit) {
  if (!limit) return 100;
  return std::clamp<int64_t>(*limit, 1, 500);
}

Result<std::vector<RouteLogEntry>> read_route_log(sqlite::Database& db, const std::string& agent_id,
                                                  std::optional<int64_t> limit) {
  auto agent = agent::load_agent(db, agent_id);
  if (!agent) return fail(db::sql_error_text(agent.error()));
  if (!*agent) return fail("agent not found");
  auto st = db.query(
      "SELECT id, ts, agent_id, thread_key, task_id, tier, source, reason, confidence, model_from, model_to, applied "
      "FROM route_log WHERE agent_id = ?1 ORDER BY id DESC LIMIT ?2",
      agent_id, route_log_limit(limit));
  if (!st) return fail(db::sql_error_text(st.error()));
  std::vector<RouteLogEntry> out;
  while (true) {
    auto more = st->step();
    if (!more) return fail(db::sql_error_text(more.error()));
    if (!*more) break;
    auto row = route_log_row(*st);
    if (!row) return fail(db::sql_error_text(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

Result<dispatch::BlockingJob> list_route_log_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  auto agent_id = a.text("agent_id");
  auto limit = a.opt_i64("limit");
  return dispatch::BlockingJob([core = ctx.core, id = std::move(agent_id), limit]() -> dispatch::CommandReply {
    auto rows = core->with_db([&](sqlite::Database& db) { return read_route_log(db, id, limit); });
    if (!rows) return std::unexpected(rows.error());
    Json list = Json::array();
    for (const auto& row : *rows) list.push_back(route_log_entry_json(row));
    return json::write(list);
  });
}

}  // namespace pellakin::run

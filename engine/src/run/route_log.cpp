#include "engine/src/run/route_log.hpp"

#include <algorithm>

#include "base/record/record_fields.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::run {
namespace {

// In the columns' order of the listing's query; a confidence that is not finite is written null.
constexpr record::Field<RouteLogEntry> route_log_fields[] = {
    {"id", &RouteLogEntry::id, 0}, {"ts", &RouteLogEntry::ts, 1}, {"agentId", &RouteLogEntry::agent_id, 2},
    {"threadKey", &RouteLogEntry::thread_key, 3}, {"taskId", &RouteLogEntry::task_id, 4},
    {"tier", &RouteLogEntry::tier, 5}, {"source", &RouteLogEntry::source, 6}, {"reason", &RouteLogEntry::reason, 7},
    {"confidence", &RouteLogEntry::confidence, 8}, {"modelFrom", &RouteLogEntry::model_from, 9},
    {"modelTo", &RouteLogEntry::model_to, 10}, {"applied", &RouteLogEntry::applied, 11},
};

sqlite::Result<RouteLogEntry> route_log_row(const sqlite::Statement& st) {
  RouteLogEntry e;
  if (auto read = record::read_row<RouteLogEntry>(st, e, route_log_fields); !read) return std::unexpected(read.error());
  return e;
}

}  // namespace

Json route_log_entry_json(const RouteLogEntry& e) { return record::to_json<RouteLogEntry>(e, route_log_fields); }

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

Result<dispatch::BlockingJob> list_route_log_command(const dispatch::CommandContext& ctx, dispatch::AgentLimitRequest r) {
  return dispatch::BlockingJob([core = ctx.core, id = std::move(r.agent_id), limit = r.limit]() -> dispatch::CommandReply {
    auto rows = core->with_db([&](sqlite::Database& db) { return read_route_log(db, id, limit); });
    if (!rows) return std::unexpected(rows.error());
    Json list = Json::array();
    for (const auto& row : *rows) list.push_back(route_log_entry_json(row));
    return json::write(list);
  });
}

}  // namespace pellakin::run

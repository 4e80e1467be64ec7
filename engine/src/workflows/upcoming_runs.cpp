#include "engine/src/workflows/upcoming_runs.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/core/clock.hpp"
#include "base/core/stable_sort.hpp"
#include "base/record/record_fields.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/workflows/routines.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::workflows {

std::vector<int64_t> schedule_runs_between(const Schedule& schedule, int64_t from_ms, int64_t to_ms,
                                           std::size_t limit) {
  std::vector<int64_t> out;
  if (from_ms >= to_ms) return out;
  int64_t t = from_ms;
  while (out.size() < limit) {
    out.push_back(t);
    auto next = next_run_at(schedule, t);
    // An interval below one minute makes no progress: one entry says all there is.
    if (!next || *next >= to_ms || *next <= t) break;
    t = *next;
  }
  return out;
}

Result<std::vector<UpcomingRun>> upcoming_routine_runs(core::Core& core, int64_t now_ms, std::optional<int64_t> days,
                                                       std::size_t limit) {
  const int64_t span = days.value_or(7);
  if (span < 1 || span > 31) return fail("days must be between 1 and 31");
  struct Read {
    std::vector<Routine> routines;
    std::unordered_set<std::string> hidden;
  };
  auto read = core.with_db([](sqlite::Database& db) -> sqlite::Result<Read> {
    Read out;
    auto routines = load_routines(db);
    if (!routines) return std::unexpected(routines.error());
    out.routines = std::move(*routines);
    auto st = db.query("SELECT id FROM agents WHERE hidden = 1");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) return out;
      out.hidden.insert(st->text(0));
    }
  });
  if (!read) return fail(read.error().message);
  int64_t end = 0;
  if (__builtin_add_overflow(now_ms, span * 86'400'000, &end)) end = std::numeric_limits<int64_t>::max();
  std::vector<UpcomingRun> runs;
  for (const auto& r : read->routines) {
    if (!r.enabled || read->hidden.contains(r.agent_id)) continue;
    for (int64_t at : schedule_runs_between(r.schedule, std::max(r.next_run_at, now_ms), end, limit))
      runs.push_back(UpcomingRun{r.id, r.agent_id, at});
  }
  stable_sort_by(runs, [](const UpcomingRun& a, const UpcomingRun& b) {
    return a.at != b.at ? a.at < b.at : a.routine_id < b.routine_id;
  });
  if (runs.size() > limit) runs.resize(limit);
  return runs;
}

constexpr record::Field<UpcomingRun> upcoming_run_fields[] = {
    {"routineId", &UpcomingRun::routine_id}, {"agentId", &UpcomingRun::agent_id}, {"at", &UpcomingRun::at},
};

std::string upcoming_runs_json(const std::vector<UpcomingRun>& runs) {
  Json out = Json::array();
  for (const auto& run : runs) out.push_back(record::to_json<UpcomingRun>(run, upcoming_run_fields));
  return json::write(out);
}

Result<dispatch::BlockingJob> upcoming_runs_command(const dispatch::CommandContext& ctx, dispatch::CountRequest r) {
  return dispatch::BlockingJob([core = ctx.core, days = r.count]() -> dispatch::CommandReply {
    auto runs = upcoming_routine_runs(*core, now_unix_ms(), days, upcoming_runs_limit);
    if (!runs) return std::unexpected(runs.error());
    return upcoming_runs_json(*runs);
  });
}

}  // namespace pellakin::workflows

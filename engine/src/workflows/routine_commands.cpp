#include "engine/src/workflows/routine_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/core/stable_sort.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/task_reply.hpp"
#include "engine/src/workflows/followups.hpp"
#include "engine/src/workflows/routine_runs.hpp"
#include "engine/src/workflows/routines.hpp"

namespace pellakin::workflows {
namespace {

using dispatch::BlockingJob;
using dispatch::CommandReply;

Result<Routine> stored_or_missing(const sqlite::Result<std::optional<Routine>>& row) {
  if (!row) return fail(row.error().message);
  if (!*row) return fail("routine not found");
  return **row;
}

CommandReply announce_changed(core::Core& core, const Result<Routine>& routine) {
  if (!routine) return std::unexpected(routine.error());
  emit_routine(core, *routine);
  emit_followups(core);
  return json::write(routine_json(*routine));
}

Result<Routine> apply_change(core::Core& core, const RoutineChange& c) {
  if (c.prompt && text::trim(*c.prompt).empty()) return fail("prompt must not be blank");
  if (c.limit_policy)
    if (auto ok = parse_limit_policy(*c.limit_policy); !ok) return std::unexpected(ok.error());
  if (c.missed_policy)
    if (auto ok = parse_missed_policy(*c.missed_policy); !ok) return std::unexpected(ok.error());
  std::optional<Schedule> given;
  if (c.schedule) {
    auto read = read_schedule(*c.schedule);
    if (!read) return std::unexpected(read.error());
    given = std::move(*read);
  }
  // Held from the read to the write, so the check and the write see the same row.
  return core.with_db([&](sqlite::Database& db) -> Result<Routine> {
    auto current = stored_or_missing(read_routine(db, c.id));
    if (!current) return current;
    Routine r = std::move(*current);
    if (given && !(*given == r.schedule)) {
      const int64_t now = now_unix_ms();
      if (auto ok = check_schedule(*given, now); !ok) return std::unexpected(ok.error());
      auto first = schedule_first_run(*given, now);
      if (!first) return std::unexpected(first.error());
      r.schedule = std::move(*given);
      r.next_run_at = *first;
    }
    if (c.prompt) {
      std::string prompt = rt::redact_secrets(*c.prompt);
      // Text the user rewrote is theirs: it no longer carries what the run that left it reached.
      if (prompt != r.prompt) r.sender_reach.reset();
      r.prompt = std::move(prompt);
    }
    if (c.name) r.name = clean_routine_name(c.name);
    if (c.limit_policy) r.limit_policy = *c.limit_policy;
    if (c.missed_policy) r.missed_policy = *c.missed_policy;
    if (c.quiet) r.quiet = *c.quiet;
    const auto* interval = r.schedule.as<Schedule::Interval>();
    auto st = db.query(fmt::format("UPDATE routines SET prompt = ?2, every_minutes = ?3, next_run_at = ?4, name = ?5, "
                                   "schedule_json = ?6, limit_policy = ?7, missed_policy = ?8, quiet = ?9, "
                                   "sender_reach = ?10 WHERE id = ?1 RETURNING {}",
                                   ROUTINE_COLUMNS),
                       c.id, r.prompt, interval ? interval->every_minutes : int64_t{0}, r.next_run_at, r.name,
                       write_schedule_text(r.schedule), r.limit_policy, r.missed_policy, r.quiet, r.sender_reach);
    if (!st) return fail(st.error().message);
    auto rows = collect_routines(*st);
    if (!rows) return fail(rows.error().message);
    if (rows->empty()) return fail("routine not found");
    return std::move(rows->front());
  });
}

Result<Routine> switch_routine(core::Core& core, int64_t id, bool enabled) {
  return core.with_db([&](sqlite::Database& db) -> Result<Routine> {
    auto current = stored_or_missing(read_routine(db, id));
    if (!current) return current;
    std::optional<int64_t> first;
    if (enabled) {
      // Counted from now: a routine paused for days has missed nothing.
      auto run = schedule_first_run(current->schedule, now_unix_ms());
      if (!run) return std::unexpected(run.error());
      first = *run;
    }
    auto st = db.query(fmt::format("UPDATE routines SET enabled = ?2, next_run_at = COALESCE(?3, next_run_at) "
                                   "WHERE id = ?1 RETURNING {}",
                                   ROUTINE_COLUMNS),
                       id, enabled, first);
    if (!st) return fail(st.error().message);
    auto rows = collect_routines(*st);
    if (!rows) return fail(rows.error().message);
    if (rows->empty()) return fail("routine not found");
    return std::move(rows->front());
  });
}

}  // namespace

Result<BlockingJob> list_all_routines_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return BlockingJob([core = ctx.core]() -> CommandReply {
    auto routines = core->with_db([](sqlite::Database& db) { return load_routines(db); });
    if (!routines) return std::unexpected(routines.error().message);
    stable_sort_by(*routines, [](const Routine& a, const Routine& b) {
      return a.next_run_at != b.next_run_at ? a.next_run_at < b.next_run_at : a.id < b.id;
    });
    return routines_json_text(*routines);
  });
}

Result<BlockingJob> list_routines_command(const dispatch::CommandContext& ctx, dispatch::AgentRequest r) {
  return BlockingJob([core = ctx.core, agent = std::move(r.agent_id)]() -> CommandReply {
    auto routines = core->with_db([&](sqlite::Database& db) -> sqlite::Result<std::vector<Routine>> {
      auto st = db.query(fmt::format("SELECT {} FROM routines WHERE agent_id = ?1 ORDER BY id", ROUTINE_COLUMNS), agent);
      if (!st) return std::unexpected(st.error());
      return collect_routines(*st);
    });
    if (!routines) return std::unexpected(routines.error().message);
    return routines_json_text(*routines);
  });
}

Result<BlockingJob> create_routine_command(const dispatch::CommandContext& ctx, RoutineInput in) {
  return BlockingJob([core = ctx.core, in = std::move(in)]() -> CommandReply {
    auto routine = create_routine_row(*core, in);
    if (!routine) return std::unexpected(routine.error());
    return json::write(routine_json(*routine));
  });
}

Result<BlockingJob> update_routine_command(const dispatch::CommandContext& ctx, RoutineChange c) {
  return BlockingJob([core = ctx.core, c = std::move(c)]() -> CommandReply {
    return announce_changed(*core, apply_change(*core, c));
  });
}

Result<BlockingJob> set_routine_enabled_command(const dispatch::CommandContext& ctx, dispatch::IdFlagRequest r) {
  return BlockingJob([core = ctx.core, id = r.id, enabled = r.on]() -> CommandReply {
    return announce_changed(*core, switch_routine(*core, id, enabled));
  });
}

Result<BlockingJob> delete_routine_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return BlockingJob(
      [core = ctx.core, id = r.id]() -> CommandReply { return dispatch::take_unit_reply(remove_routine(*core, id)); });
}

Result<BlockingJob> run_routine_now_command(const dispatch::CommandContext& ctx, dispatch::RunNowRequest r) {
  return BlockingJob([core = ctx.core, id = r.id, payload = std::move(r.input)]() -> CommandReply {
    return run::reply_task(trigger_routine_run(*core, id, payload, "manual"));
  });
}

}  // namespace pellakin::workflows

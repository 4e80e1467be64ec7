// goal_stop, goal_pause, goal_resume, goal_get and goal_list.
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/sqlite/column.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/goals/goal_commands.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_stops.hpp"
#include "engine/src/goals/goal_turns.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::goals {
namespace {

Result<Goal> pause_goal_by_owner(core::Core& core, int64_t goal_id) {
  auto goal = require_goal(core, goal_id);
  if (!goal) return goal;
  if (goal->status == "paused") return fail("Goal is not running");
  if (!is_working_status(goal->status)) return fail("Goal has ended");
  pause_goal(core, *goal, "user", "Paused by you");
  return goal_or_not_found(emit_goal_event(core, goal_id));
}

// The first budget the goal has used up, by the fixed order.
std::optional<std::string_view> used_up_budget(const Goal& g) {
  if (g.turns >= g.max_turns) return "turns";
  if (g.active_ms >= g.max_wall_minutes * 60000) return "wall";
  if (g.cost_usd + g.verifier_cost_usd >= g.max_cost_usd) return "cost";
  if (g.tokens >= g.max_tokens) return "tokens";
  return std::nullopt;
}

Result<Goal> resume_goal(core::Core& core, int64_t goal_id) {
  auto goal = require_goal(core, goal_id);
  if (!goal) return goal;
  if (is_working_status(goal->status)) return fail("Goal is not paused");
  if (goal->status != "paused") return fail("Goal has ended");
  auto agent = core::get_agent(core, goal->agent_id);
  if (!agent) return fail("agent not found");
  if (goal->thread_id) {
    if (auto thread = chat::load_thread_locked(core, *goal->thread_id); thread && thread->interaction == "plan")
      return fail("Leave plan mode to resume the goal");
  }
  if (auto budget = used_up_budget(*goal)) return failf("The goal is over its {} budget; raise it with Edit first", *budget);
  auto resumed = core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "UPDATE goals SET status = 'running', reason = NULL, waiting = NULL, resumed_at = ?2, impossible = 0, "
        "unreadable = 0 WHERE id = ?1",
        goal_id, now_unix_ms());
  });
  if (!resumed) return fail(resumed.error().message);
  add_goal_event(core, goal_id, std::nullopt, "resume", "Resumed");
  chat::post_agent_message(core, goal->agent_id, goal->thread_id, "system", "Goal resumed");
  auto again = require_goal(core, goal_id);
  if (!again) return again;
  queue_goal_turn(core, *agent, *again, false, false);
  return goal_or_not_found(emit_goal_event(core, goal_id));
}

Result<std::string> list_goals(core::Core& core, std::string_view agent_id, std::optional<int64_t> limit) {
  if (!core::get_agent(core, agent_id)) return fail("agent not found");
  const int64_t page = limit ? std::clamp<int64_t>(*limit, 1, 200) : 50;
  return core.with_db([&](sqlite::Database& db) -> Result<std::string> {
    auto ids = sqlite::query_column<int64_t>(db, "SELECT id FROM goals WHERE agent_id = ?1 ORDER BY id DESC LIMIT ?2",
                                             agent_id, page);
    if (!ids) return fail(ids.error().message);
    std::string out = "[";
    for (int64_t id : *ids) {
      auto goal = load_goal(db, id);
      if (!goal) return fail(goal.error().message);
      if (!*goal) continue;
      if (out.size() > 1) out += ',';
      out += write_goal_json(**goal);
    }
    return out + "]";
  });
}

using GoalBody = Result<Goal> (*)(core::Core&, int64_t);

Result<dispatch::BlockingJob> goal_id_job(const dispatch::CommandContext& ctx, GoalRef r, GoalBody body) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob(
      [core, goal_id = r.goal_id, body]() -> dispatch::CommandReply { return goal_reply_json(body(*core, goal_id)); });
}

}  // namespace

Result<dispatch::BlockingJob> goal_stop_command(const dispatch::CommandContext& ctx, GoalRef r) {
  return goal_id_job(ctx, r, stop_goal);
}

Result<dispatch::BlockingJob> goal_pause_command(const dispatch::CommandContext& ctx, GoalRef r) {
  return goal_id_job(ctx, r, pause_goal_by_owner);
}

Result<dispatch::BlockingJob> goal_resume_command(const dispatch::CommandContext& ctx, GoalRef r) {
  return goal_id_job(ctx, r, resume_goal);
}

Result<dispatch::BlockingJob> goal_get_command(const dispatch::CommandContext& ctx, dispatch::AgentThreadRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, agent = std::move(r.agent_id), thread = r.thread_id]() -> dispatch::CommandReply {
    auto goal = current_or_latest_goal(*core, agent, thread);
    if (!goal) return std::unexpected(goal.error());
    return *goal ? write_goal_json(**goal) : std::string("null");
  });
}

Result<dispatch::BlockingJob> goal_list_command(const dispatch::CommandContext& ctx, dispatch::AgentLimitRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, agent = std::move(r.agent_id), limit = r.limit]() -> dispatch::CommandReply {
    return list_goals(*core, agent, limit);
  });
}

}  // namespace pellakin::goals

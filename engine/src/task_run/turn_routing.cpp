#include "engine/src/task_run/turn_routing.hpp"

#include "base/core/clock.hpp"
#include "base/sqlite/one_commit.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/pipeline/run_prompt_texts.hpp"

namespace pellakin::task_run {
namespace {

std::optional<run::RouteState> read_route_state(core::Core& core, std::string_view agent_id, int64_t thread_key) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<run::RouteState> {
    auto st = db.query("SELECT tier, model FROM route_state WHERE agent_id = ?1 AND thread_key = ?2", agent_id,
                       thread_key);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto tier = run::tier_of_name(st->opt_text(0).value_or(""));
    if (!tier) return std::nullopt;
    return run::RouteState{*tier, st->opt_text(1).value_or("")};
  });
}

bool has_attachments(core::Core& core, int64_t task_id) {
  auto list = core.with_db([&](sqlite::Database& db) { return chat::load_task_attachments(db, task_id); });
  return list && !list->empty();
}

void record_decision(core::Core& core, const run::Task& task, const agent::Agent& run_copy, int64_t thread_key,
                     const run::RouteDecision& d, bool automatic) {
  const int64_t now = now_unix_ms();
  const bool applied = automatic && d.model && d.model != run_copy.model;
  std::optional<std::string> tier;
  if (d.tier < 3) tier = std::string(run::tier_name(d.tier));
  // The log row, its trim, the thread's state and the task's route go in one commit.
  core.with_db([&](sqlite::Database& conn) {
    sqlite::in_one_commit(conn, [&](sqlite::Database& db) {
      (void)db.execute(
          "INSERT INTO route_log (ts, agent_id, thread_key, task_id, tier, source, reason, confidence, model_from, "
          "model_to, applied) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
          now, task.agent_id, thread_key, task.id, tier, d.source, d.reason, d.confidence, run_copy.model, d.model,
          applied ? 1 : 0);
      (void)db.execute(
          "DELETE FROM route_log WHERE id <= (SELECT id FROM route_log ORDER BY id DESC LIMIT 1 OFFSET ?1)",
          route_log_kept);
      if (tier && d.model) {
        (void)db.execute(
            "INSERT INTO route_state (agent_id, thread_key, tier, model, ts) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT (agent_id, thread_key) DO UPDATE SET tier = excluded.tier, model = excluded.model, "
            "ts = excluded.ts",
            task.agent_id, thread_key, *tier, *d.model, now);
      }
      if (automatic) {
        (void)db.execute("UPDATE tasks SET route_tier = ?2, route_source = ?3 WHERE id = ?1", task.id, tier, d.source);
      }
    });
  });
}

}  // namespace

std::optional<run::RouteDecision> route_run_copy(core::Core& core, const run::Task& task, agent::Agent& run_copy) {
  const std::string& mode = run_copy.savers.route;
  if (mode == "off") return std::nullopt;
  const int64_t thread_key = task.thread_id.value_or(0);
  auto state = read_route_state(core, task.agent_id, thread_key);
  const bool automatic = mode == "auto";
  run::RouteFlags flags;
  flags.automatic = automatic;
  flags.not_conversation =
      task.prompt == "/compact" || run::is_warm_ping_run(task) || task.prompt == pipeline::MEMORY_REVIEW_PROMPT;
  flags.session_continues = run_copy.session_id && !run_copy.session_id->empty();

  run::RouteDecision decision;
  const int tier = run::model_tier(run_copy.model.value_or(""));
  if (run_copy.provider != "claude") {
    decision = run::bypass_decision("the provider is not claude");
    decision.model = run_copy.model;
  } else if (tier == 3) {
    decision = run::bypass_decision("the model is not a Claude tier model");
    decision.model = run_copy.model;
  } else {
    decision = run::route_turn(core, task, run_copy, has_attachments(core, task.id), tier, state, flags);
  }
  record_decision(core, task, run_copy, thread_key, decision, automatic);
  if (automatic && decision.model && decision.model != run_copy.model) run_copy.model = decision.model;
  return decision;
}

}  // namespace pellakin::task_run

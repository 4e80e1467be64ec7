#include "engine/src/task_run/budget_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/core/clock.hpp"
#include "base/core/saturating.hpp"
#include "engine/src/agent/plan_window.hpp"
#include "engine/src/chat/context_settings.hpp"
#include "engine/src/chat/post_message.hpp"
#include "base/text/iso_timestamp.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/pipeline/usage_hold.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/task_event.hpp"

namespace pellakin::task_run {
namespace {

constexpr int64_t kGateDayMs = 86'400'000;
constexpr int64_t kGateDefaultEstimate = 20'000;

// Work that may wait for a plan window: anything but a plain chat run of an assistant.
bool is_long_work(core::Core& core, const run::Task& task, std::string_view kind, bool coding) {
  if (kind != "run" || coding) return true;
  if (task.source == "continue" || task.source == "goal") return true;
  if (task.goal_id || task.routine_id) return true;
  return run::is_connector_run(core, task.id);
}

}  // namespace

int64_t run_token_estimate(sqlite::Database& db, std::string_view agent_id, std::string_view kind) {
  auto st = db.query(
      "SELECT input_tokens + cache_write_5m_tokens + cache_write_1h_tokens + output_tokens + cache_read_tokens / 10 "
      "FROM run_costs WHERE agent_id = ?1 AND kind = ?2\n         ORDER BY ts DESC, task_id DESC LIMIT ?3",
      agent_id, kind, 20);
  if (!st) return kGateDefaultEstimate;
  std::vector<int64_t> values;
  for (;;) {
    auto row = st->step();
    if (!row) return kGateDefaultEstimate;
    if (!*row) break;
    if (int64_t v = st->int64(0); v > 0) values.push_back(v);
  }
  if (values.empty()) return kGateDefaultEstimate;
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

GateAnswer end_failed_background_turn(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                                      std::string_view cause, std::string_view note, int64_t until_ms) {
  const std::string kind = pipeline::run_kind(task.source, task.prompt);
  if (kind == "ping" || kind == "learn" || kind == "warm_compact") {
    auto cancelled = core->with_db([&](sqlite::Database& db) -> std::optional<run::Task> {
      auto t = run::set_task_status(db, task.id, "cancelled");
      if (!t || !*t) return std::nullopt;
      return std::move(**t);
    });
    if (cancelled) run::emit_task_event(*core, *cancelled);
    return GateAnswer::dropped;
  }
  chat::post_agent_message(*core, agent.id, task.thread_id, "system", note);
  pipeline::hold_agent_with_first_line(core, agent, pipeline::HeldTask{task.id, task.thread_id}, cause, note, until_ms);
  return GateAnswer::parked;
}

GateAnswer run_budget_gate(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                           const std::optional<pipeline::ConnectorRemote>* known) {
  auto remote = known ? *known : core->with_db([&](sqlite::Database& db) {
    return pipeline::connector_remote_of_agent(db, agent.id);
  });
  if (!remote) return GateAnswer::go;
  const chat::ContextSettings settings = chat::context_settings(*core);
  const int64_t now = now_unix_ms();
  const std::string kind = pipeline::run_kind(task.source, task.prompt);

  if (settings.plan_pause && is_long_work(*core, task, kind, remote->coding)) {
    if (auto window = agent::plan_window_state(*core, now)) {
      std::string state = window->percent ? fmt::format("at {}%", *window->percent) : std::string("used up");
      std::string note = fmt::format("{}{} {}: long work waits until {}.", "Plan window ", window->name, state,
                                     text::format_utc_time_ms(window->resets_at));
      return end_failed_background_turn(core, agent, task, "plan_window", note, window->resets_at);
    }
  }

  if (!settings.daily_token_cap) return GateAnswer::go;
  const int64_t cap = *settings.daily_token_cap;
  const int64_t day_start = now - (((now % kGateDayMs) + kGateDayMs) % kGateDayMs);
  struct Figures {
    int64_t used = 0, reserved = 0, estimate = kGateDefaultEstimate;
  };
  Figures f = core->with_db([&](sqlite::Database& db) {
    return Figures{pipeline::weighted_tokens_since(db, day_start), pipeline::reserved_tokens_except(db, task.id),
                   run_token_estimate(db, agent.id, kind)};
  });
  const int64_t committed = saturating_add(f.used, f.reserved);
  if (committed > 0 && cap < saturating_add(committed, f.estimate)) {
    const int64_t next_day = day_start + kGateDayMs;
    std::string note = fmt::format(
        "Daily token budget: {} of {} tokens are used or set aside today and this run is expected to need about "
        "{}. It starts after {}.",
        committed, cap, f.estimate, text::format_utc_time_ms(next_day));
    return end_failed_background_turn(core, agent, task, "daily_tokens", note, next_day);
  }
  core->with_db([&](sqlite::Database& db) {
    (void)db.execute(
        "INSERT OR REPLACE INTO budget_reservations (task_id, agent_id, tokens, created_at)\n"
        "                     VALUES (?1, ?2, ?3, ?4)",
        task.id, agent.id, f.estimate, now);
  });
  return GateAnswer::go;
}

}  // namespace pellakin::task_run

#include "engine/src/run/end_steps.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/run/task_event.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::run {
namespace {

constexpr int64_t run_error_max_age_ms = 3'600'000;
constexpr std::size_t run_error_max_entries = 500;

}  // namespace

sqlite::Result<int> forget_turn_start(sqlite::Database& db, int64_t task_id) {
  return db.execute(
      "UPDATE tasks SET operations_at_start = NULL, index_flags_at_start = NULL, written_since = NULL, "
      "tracking_at_start = NULL, git_folders_at_start = NULL, git_folders_outer_only = NULL, cut_at = NULL WHERE id = ?1",
      task_id);
}

sqlite::Result<std::optional<Task>> set_task_status(sqlite::Database& db, int64_t task_id, std::string_view status) {
  static const std::string sql = fmt::format("UPDATE tasks SET status = ?2 WHERE id = ?1 RETURNING {}", TASK_COLUMNS);
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  auto task = query_row_task(**st, task_id, status);
  if (!task) {
    if (agent::is_no_rows(task.error())) return std::optional<Task>();
    return std::unexpected(task.error());
  }
  if (auto done = (*st)->step(); !done) return std::unexpected(done.error());
  return std::optional<Task>(std::move(*task));
}

sqlite::Result<std::optional<agent::Agent>> set_agent_idle_if_done(sqlite::Database& db, std::string_view agent_id,
                                                                   int64_t task_id) {
  static const std::string sql = fmt::format(
      "UPDATE agents SET status = 'idle', active_run = NULL WHERE id = ?1 AND NOT EXISTS "
      "(SELECT 1 FROM tasks WHERE agent_id = ?1 AND status = 'running' AND id != ?2) RETURNING {}",
      agent::AGENT_COLUMNS);
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  auto row = agent::query_agent_row(**st, agent_id, task_id);
  if (!row) {
    if (agent::is_no_rows(row.error())) return std::optional<agent::Agent>();
    return std::unexpected(row.error());
  }
  if (auto done = (*st)->step(); !done) return std::unexpected(done.error());
  return std::optional<agent::Agent>(std::move(*row));
}

void mark_agent_idle(core::Core& core, std::string_view agent_id, int64_t task_id) {
  auto agent = core.with_db([&](sqlite::Database& db) { return set_agent_idle_if_done(db, agent_id, task_id); });
  if (agent && *agent) core::emit_agent_event(core, **agent);
}

bool no_other_run_running(sqlite::Database& db, std::string_view agent_id, int64_t task_id) {
  auto other = db.query_value<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND status = 'running' AND id != ?2)", agent_id, task_id);
  return other && *other && **other == 0;
}

bool no_other_run_running(core::Core& core, std::string_view agent_id, int64_t task_id) {
  return core.with_db([&](sqlite::Database& db) { return no_other_run_running(db, agent_id, task_id); });
}

void delete_budget_reservation(core::Core& core, int64_t task_id) {
  core.with_db([&](sqlite::Database& db) { (void)db.execute("DELETE FROM budget_reservations WHERE task_id = ?1", task_id); });
}

void remove_run_entry(core::Core& core, int64_t task_id) {
  core.run_mcp_tokens.with([&](auto& table) { table.erase(task_id); });
}

bool is_connector_run(core::Core& core, int64_t task_id) {
  auto found = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM connector_runs WHERE local_task_id = ?1)", task_id);
  });
  return found && *found && **found != 0;
}

void record_run_error(core::Core& core, int64_t task_id, std::string_view raw) {
  std::string text = truncate_with_ellipsis(rt::redact_secrets(raw), 300);
  if (text.empty()) return;
  int64_t now = now_unix_ms();
  core.run_errors.with([&](std::map<int64_t, core::RunError>& errors) {
    std::erase_if(errors, [&](const auto& e) { return now - std::min(now, e.second.at_ms) >= run_error_max_age_ms; });
    if (errors.size() >= run_error_max_entries && !errors.contains(task_id)) {
      auto oldest = std::min_element(errors.begin(), errors.end(),
                                     [](const auto& a, const auto& b) { return a.second.at_ms < b.second.at_ms; });
      errors.erase(oldest);
    }
    errors[task_id] = core::RunError{std::move(text), now};
  });
}

std::optional<std::string> take_stop_reason(core::Core& core, int64_t task_id) {
  return core.stop_reasons.with([&](auto& reasons) -> std::optional<std::string> {
    auto it = reasons.find(task_id);
    if (it == reasons.end()) return std::nullopt;
    std::string reason = std::move(it->second);
    reasons.erase(it);
    return reason;
  });
}

std::optional<core::LiveTurn> take_live_run(core::Core& core, int64_t task_id) {
  return core.live_turns.with([&](auto& map) -> std::optional<core::LiveTurn> {
    auto it = map.find(task_id);
    if (it == map.end()) return std::nullopt;
    auto entry = std::move(it->second);
    map.erase(it);
    return entry;
  });
}

void drop_hold_task(core::Core& core, int64_t task_id) {
  core.usage_holds.with([&](auto& holds) { holds.erase(task_id); });
}

void forget_task_state(core::Core& core, int64_t task_id) {
  core.outage_retries.with([&](auto& map) { map.erase(task_id); });
}

void release_waiting_task(core::Core& core, int64_t task_id) {
  core.waiting_tasks.with([&](auto& set) { set.erase(task_id); });
}

void requeue_held_task(core::Core& core, int64_t task_id) {
  auto queued = core.with_db([&](sqlite::Database& db) -> std::optional<Task> {
    auto t = set_task_status(db, task_id, "queued");
    if (!t || !*t) return std::nullopt;
    return std::move(**t);
  });
  if (queued) emit_task_event(core, *queued);
  core::emit_usage_hold(core);
}

void deliver_late_messages(core::Core& core, const RunEngine& engine, std::string_view agent_id, int64_t task_id,
                           std::optional<int64_t> thread_id, const std::vector<std::string>& texts, bool cancelled) {
  if (texts.empty()) return;
  if (cancelled) {
    if (!engine.post_message) return;
    for (const auto& text : texts) {
      engine.post_message(core, agent_id, thread_id, "system", fmt::format("Not delivered, the run was cancelled: {}", text));
    }
    return;
  }
  bool handed_over = is_connector_run(core, task_id);
  for (const auto& text : texts) {
    if (handed_over) {
      if (engine.post_message) {
        engine.post_message(core, agent_id, thread_id, "system",
                            fmt::format("Not delivered, the run ended first: {}", text));
      }
    } else if (engine.queue_message) {
      // The sender heard it was taken long ago: a refusal now is told in the chat, with the text.
      if (auto queued = engine.queue_message(core, agent_id, thread_id, text); !queued && engine.post_message) {
        engine.post_message(core, agent_id, thread_id, "system",
                            fmt::format("Not delivered, it could not be queued after the run ({}): {}", queued.error(), text));
      }
    }
  }
}

}  // namespace pellakin::run

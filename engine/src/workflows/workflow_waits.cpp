#include "engine/src/workflows/workflow_waits.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/core/clock.hpp"
#include "engine/src/chat/usage_extra.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/workflows/workflow_engine.hpp"
#include "engine/src/workflows/workflow_records.hpp"
#include "engine/src/workflows/workflow_steps.hpp"

namespace pellakin::workflows {
namespace {

std::atomic<int64_t> judge_limit_ms{180'000};

// Judges of every engine of the process leave their results here; each tick takes its own.
std::mutex judge_results_lock;
std::vector<JudgeResult> judge_results;

std::vector<JudgeResult> take_judge_results(const std::filesystem::path& data_dir) {
  std::lock_guard lock(judge_results_lock);
  std::vector<JudgeResult> mine, others;
  for (auto& r : judge_results) (r.data_dir == data_dir ? mine : others).push_back(std::move(r));
  judge_results = std::move(others);
  return mine;
}

std::optional<StepRef> waiting_step(core::Core& core, std::string_view sql, int64_t key) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<StepRef> {
    auto st = db.query(sql, key);
    if (!st) return std::nullopt;
    auto has = st->step();
    if (!has || !*has) return std::nullopt;
    return StepRef{st->int64(0), st->int64(1), st->text(2), 0};
  });
}

void finish_and_drive(core::Core& core, const StepRef& step, std::string_view output, std::string_view label) {
  StepNext next = finish_workflow_step(core, step, output, false, label);
  if (next.next) drive_workflow_run(core, step.run_id, next.node);
}

void apply_judge_results(core::Core& core) {
  for (auto& r : take_judge_results(core.data_dir)) {
    if (r.answer && r.answer->usage) {
      const auto& u = *r.answer->usage;
      chat::UsageExtra row{r.agent_id, now_unix_ms(), u.model, u.input_tokens, u.output_tokens, u.cache_read_tokens,
                           u.cache_write_tokens, u.cache_write_1h_tokens, u.cost_usd, "workflow_condition"};
      core.with_db([&](sqlite::Database& db) { (void)chat::insert_usage_extra(db, row); });
    }
    if (!r.answer) {
      fail_workflow_step(core, r.step_id, r.run_id, r.answer.error());
      continue;
    }
    // The node id only matters for the edge that follows.
    auto node = core.with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT node_id FROM workflow_steps WHERE id = ?1", r.step_id);
    });
    if (!node || !*node) continue;
    std::string answer = r.answer->yes ? "yes" : "no";
    finish_and_drive(core, StepRef{r.step_id, r.run_id, **node, 0}, answer, answer);
  }
}

void wake_due_delays(core::Core& core, int64_t now) {
  auto due = core.with_db([&](sqlite::Database& db) -> std::optional<std::vector<StepRef>> {
    auto st = db.query(
        "SELECT s.id, s.run_id, s.node_id FROM workflow_steps s JOIN workflow_runs r ON r.id = s.run_id WHERE "
        "s.status = 'waiting' AND s.wake_at <= ?1 AND r.status = 'waiting'",
        now);
    if (!st) return std::nullopt;
    std::vector<StepRef> rows;
    for (;;) {
      auto has = st->step();
      if (!has) return std::nullopt;
      if (!*has) return rows;
      rows.push_back(StepRef{st->int64(0), st->int64(1), st->text(2), 0});
    }
  });
  if (!due) return;
  for (const auto& step : *due) finish_and_drive(core, step, "", "");
}

void start_due_workflows(core::Core& core, int64_t now, SchedulePass pass) {
  // An ordinary pass reads only the due ones; the others read every scheduled one, so that a
  // time counted before the clock went back is counted again.
  const bool recount = pass != SchedulePass::ordinary;
  auto scheduled = core.with_db([&](sqlite::Database& db) -> std::optional<std::vector<Workflow>> {
    const std::string sql =
        fmt::format("SELECT {} FROM workflows WHERE enabled = 1 AND next_run_at IS NOT NULL{}", WORKFLOW_COLUMNS,
                    recount ? "" : " AND next_run_at <= ?1");
    auto st = recount ? db.query(sql) : db.query(sql, now);
    if (!st) return std::nullopt;
    std::vector<Workflow> rows;
    for (;;) {
      auto has = st->step();
      if (!has) return std::nullopt;
      if (!*has) return rows;
      if (auto w = workflow_from_row(*st)) rows.push_back(std::move(*w));
    }
  });
  if (!scheduled) return;
  for (const auto& w : *scheduled) {
    auto schedule = trigger_schedule(w.nodes);
    if (*w.next_run_at > now) {
      if (auto recounted = schedule ? next_run_recounted(*schedule, *w.next_run_at, now) : std::nullopt) {
        (void)core.with_db([&](sqlite::Database& db) {
          return db.execute("UPDATE workflows SET next_run_at = ?2 WHERE id = ?1", w.id, *recounted);
        });
      }
      continue;
    }
    std::optional<int64_t> next;
    if (schedule) next = next_run_at(*schedule, now);
    auto moved = core.with_db(
        [&](sqlite::Database& db) { return db.execute("UPDATE workflows SET next_run_at = ?2 WHERE id = ?1", w.id, next); });
    if (moved && pass != SchedulePass::startup) (void)start_workflow_run(core, w.id, std::nullopt, RunOrigin::schedule);
  }
}

}  // namespace

std::chrono::milliseconds judge_time_limit() { return std::chrono::milliseconds(judge_limit_ms.load()); }
// test seam
void set_judge_time_limit(std::chrono::milliseconds limit) { judge_limit_ms.store(limit.count()); }

void run_workflow_judge(JudgeRequest request) {
  JudgeResult result{request.data_dir, request.run_id, request.step_id, request.agent_id,
                     turn::one_shot_cli_call(request.call)};
  std::lock_guard lock(judge_results_lock);
  judge_results.push_back(std::move(result));
}

bool start_workflow_judge(JudgeRequest request) {
  try {
    std::thread judge([request = std::move(request)]() mutable {
      pthread_setname_np(pthread_self(), "workflow-judge");
      run_workflow_judge(std::move(request));
    });
    judge.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void resolve_step_approval(core::Core& core, int64_t approval_id, std::string_view status,
                           const std::optional<std::string>& answer) {
  if (status == "pending") return;
  auto step = waiting_step(core,
                           "SELECT s.id, s.run_id, s.node_id FROM workflow_steps s JOIN workflow_runs r ON r.id = "
                           "s.run_id WHERE s.approval_id = ?1 AND s.status = 'waiting' AND r.status IN ('running', "
                           "'waiting')",
                           approval_id);
  if (!step) return;
  std::string given = answer.value_or("");
  if (status == "answered" && given == "Approve") return finish_and_drive(core, *step, "Approve", "");
  if (status == "expired") return fail_workflow_step(core, step->id, step->run_id, "Approval expired");
  core.with_db([&](sqlite::Database& db) {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return;
    auto done = mark_step_done(db, step->id, given.empty() ? std::string("Reject") : given);
    if (!done) return;
    auto ended = finish_workflow_run(db, step->run_id, "rejected", std::nullopt);
    if (!ended) return;
    (void)tx->commit();
  });
  emit_workflow_run(core, step->run_id);
}

void advance_due_workflows(core::Core& core, int64_t now_ms, SchedulePass pass) {
  apply_judge_results(core);
  wake_due_delays(core, now_ms);
  start_due_workflows(core, now_ms, pass);
}

}  // namespace pellakin::workflows

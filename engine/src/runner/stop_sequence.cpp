// The runner's orderly stop: the connector stopped, the service's unfinished runs marked and
// cancelled, the database made durable and the app told why, all within the watchdog's bound.
#include <cstdio>

#include "engine/src/approvals/context_choice.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/computer/consent.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector_sync/leaving_sync.hpp"
#include "engine/src/pipeline/task_outcome.hpp"
#include "engine/src/rt/console.hpp"
#include "engine/src/rt/guard_pipe.hpp"
#include "engine/src/runner/protocol_lines.hpp"
#include "engine/src/runner/run_cancel.hpp"
#include "engine/src/runner/run_counts.hpp"
#include "engine/src/runner/runner_loop.hpp"
#include "engine/src/runner/stop_watch.hpp"
#include "engine/src/runner/wake.hpp"
#include "engine/src/serve/shutdown.hpp"

namespace pellakin::runner {
namespace {

int exit_code_of(StopReason reason) {
  switch (reason) {
    case StopReason::normal: return 0;
    case StopReason::refused: return 4;
    default: return 1;
  }
}

// Runs whose local work cannot finish now are marked "instance_restarted"; their tasks are
// given back for the cancel.
std::vector<int64_t> mark_unfinished_runs(core::Core& core) {
  auto runs = core.with_db([](sqlite::Database& db) { return connector::load_connector_runs(db); });
  std::vector<int64_t> cancel;
  for (const auto& run : runs) {
    if (run.fail_reason) continue;
    if (run.local_task_id) {
      auto outcome = pipeline::task_outcome(core, *run.local_task_id);
      if (outcome && (outcome->status == "done" || outcome->status == "failed" || outcome->status == "cancelled")) {
        continue;
      }
    }
    core.with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE connector_runs SET fail_reason = 'instance_restarted' WHERE remote_id = ?1",
                       run.remote_id);
    });
    if (run.local_task_id) cancel.push_back(*run.local_task_id);
  }
  return cancel;
}

// The last status line of a refused runner.
std::string refused_status_line(core::Core& core, RunnerHost& host) {
  RunnerStatus status;
  status.state = 4;
  status.paused = host.paused();
  status.claude = host.claude();
  status.agents = runner_run_counts(core).agents;
  status.computer_access = approvals::computer_access_setting(core);
  status.context = approvals::context_choice_report(chat::parse_context_settings(core));
  status.computer_use = computer::computer_consent_given(core);
  return status_line(status);
}

}  // namespace

rt::Task<int> runner_stop_sequence(RunnerTasks tasks, StopReason reason) {
  using Clock = std::chrono::steady_clock;
  const int code = exit_code_of(reason);
  auto& core = tasks.core;
  runner_stop_watchdog(core, code, tasks.clocks.stop_watchdog);
  tasks.connector_stop->set();
  tasks.probe->abort();

  bool connector_ended = reason == StopReason::refused;
  if (reason == StopReason::normal) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!*tasks.connector.finished && Clock::now() < deadline) {
      co_await wait_for_wake(*tasks.wake, deadline - Clock::now());
    }
    connector_ended = *tasks.connector.finished && tasks.connector.end->has_value();
  }
  if (connector_ended) {
    auto cancel = co_await rt::run_blocking([&] { return mark_unfinished_runs(*core); });
    if (cancel) {
      auto cancelling = cancel_connector_run(core, *cancel);
      co_await std::move(cancelling);
    }
    co_await rt::run_blocking([&] { serve::shutdown_activity(*core); });
    // The last report comes with the report exchange; the runs keep their unreported state in the
    // database meanwhile.
    if (code == 0) {
      auto leaving = connector::leaving_sync((*tasks.connector.end)->state, true);
      co_await std::move(leaving);
    }
    tasks.connector.end->reset();
  }
  co_await rt::run_blocking([&] { serve::checkpoint_wal(*core); });
  rt::send_guard_set({});

  if (code == 4) {
    tasks.host->set_state(4);
    auto line = co_await rt::run_blocking([&] { return refused_status_line(*core, *tasks.host); });
    if (line) (void)rt::write_stdout_line(*line);
    (void)rt::write_stdout_line(fatal_line("unauthorized", "The runner was switched off on Corvessa."));
  } else if (code == 1) {
    (void)rt::write_stdout_line(fatal_line("error", "The engine stopped unexpectedly."));
  }
  co_return code;
}

}  // namespace pellakin::runner

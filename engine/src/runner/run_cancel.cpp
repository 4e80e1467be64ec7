#include "engine/src/runner/run_cancel.hpp"

#include <boost/asio/steady_timer.hpp>

#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/pipeline/task_outcome.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/agent/task_stop.hpp"
#include "engine/src/computer/service_confirmation.hpp"
#include "engine/src/core/emit.hpp"

namespace pellakin::runner {

std::optional<std::string> task_status_text(core::Core& core, int64_t task_id) {
  auto outcome = pipeline::task_outcome(core, task_id);
  if (!outcome) return std::nullopt;
  return outcome->status;
}

rt::Task<void> cancel_connector_run(core::CorePtr core, std::vector<int64_t> tasks, CancelPacing pacing) {
  // A cancelled run's next computer call is refused at once, even before its agent stops.
  for (int64_t task : tasks) computer::refuse_computer_for_task(*core, task, "the run was cancelled");
  rt::asio::steady_timer pause(co_await rt::asio::this_coro::executor);
  for (int pass = 0; pass < pacing.passes; ++pass) {
    if (pass > 0) {
      pause.expires_after(pacing.pause);
      co_await pause.async_wait(rt::asio::use_awaitable);
    }
    auto pending = co_await rt::run_blocking([&] {
      bool any = false;
      for (int64_t task : tasks) {
        auto status = task_status_text(*core, task);
        if (status == "queued") {
          if (!agent::cancel_queued_task(*core, task)) any = true;
        } else if (status == "running") {
          (void)agent::stop_running_task(*core, task);
          any = true;
        }
      }
      return any;
    });
    if (!pending || !*pending) co_return;
  }
  // Only this task's entries: their keys carry agent, chat and task.
  co_await rt::run_blocking([&] {
    for (int64_t task : tasks) {
      auto outcome = pipeline::task_outcome(*core, task);
      if (!outcome || outcome->status != "running") continue;
      run::end_task_children(*core, outcome->agent_id, outcome->thread_id, task);
    }
  });
}

rt::Task<void> stop_computer(core::CorePtr core) {
  auto stopping = [&] {
    auto stopped = computer::refuse_all_service_runs(*core, "the owner stopped computer use");
    for (const auto& agent : stopped.agents) core::release_computer_owner(*core, agent);
    core->with_db([&](sqlite::Database& db) {
      for (int64_t task : stopped.started)
        (void)db.execute(
            "UPDATE connector_runs SET fail_reason = 'computer_stopped' WHERE local_task_id = ?1 AND fail_reason IS NULL",
            task);
    });
    agent::stop_agent(*core, std::nullopt, "stop_computer");
    return stopped.started;
  };
  auto started = co_await rt::run_blocking(std::move(stopping));
  auto cancelling = cancel_connector_run(core, started ? std::move(*started) : std::vector<int64_t>{});
  co_await std::move(cancelling);
}

}  // namespace pellakin::runner

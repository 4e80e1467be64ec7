#include "engine/src/connector_sync/connector_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/agent/task_stop.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector_sync/sync_cycle.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/connector_sync/remote_run_start.hpp"
#include "engine/src/pipeline/task_outcome.hpp"
#include "engine/src/rt/local_runtime.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::connector {
namespace {

constexpr int64_t refused_retry_ms = 300'000;
constexpr int64_t min_lease_seconds = 30;

// True when the stop came first.
rt::Task<bool> sleep_or_stop(int64_t ms, rt::StopSignalPtr stop) {
  auto raced = rt::race(rt::sleep_for(std::chrono::milliseconds(ms)), stop->wait());
  auto done = co_await std::move(raced);
  co_return done.index() == 1;
}

// Wrapped, so the race does not merge the cycle's alternatives into its own.
struct CycleOutcome {
  CycleResult result;
};
rt::Task<CycleOutcome> run_cycle(ConnectorState& state) {
  auto cycle = connector_main(state);
  // Named first: g++ 12 mishandles a co_await inside the returned value's initialiser.
  CycleResult result = co_await std::move(cycle);
  co_return CycleOutcome{std::move(result)};
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

void stop_task(core::Core& core, int64_t task) {
  auto outcome = pipeline::task_outcome(core, task);
  if (!outcome) return;
  if (outcome->status == "queued") {
    (void)agent::cancel_queued_task(core, task);
  } else if (outcome->status == "running") {
    core.stop_reasons.with([&](auto& reasons) { reasons[task] = "the run was cancelled"; });
    (void)agent::stop_running_task(core, task);
  }
}

bool any_pending(core::Core& core, const std::vector<int64_t>& tasks) {
  return std::any_of(tasks.begin(), tasks.end(), [&](int64_t task) {
    auto outcome = pipeline::task_outcome(core, task);
    return outcome && (outcome->status == "queued" || outcome->status == "running");
  });
}

}  // namespace

int64_t backoff_wait_ms(uint32_t failures, uint32_t jitter) {
  uint32_t before = failures == 0 ? 0 : failures - 1;
  int64_t base = std::min<int64_t>(int64_t{2'000} << std::min<uint32_t>(before, 16), 60'000);
  auto spread = static_cast<int64_t>(std::floor(static_cast<double>(base) * 0.25 * jitter / 1000.0));
  return std::min<int64_t>(base + spread, 60'000);
}

rt::Task<void> cancel_connector_tasks(core::CorePtr core, std::vector<int64_t> tasks) {
  if (tasks.empty()) co_return;
  co_await rt::run_blocking([&] {
    for (int64_t task : tasks) stop_task(*core, task);
  });
  for (int pass = 0; pass < 15; ++pass) {
    auto pending = co_await rt::run_blocking([&] { return any_pending(*core, tasks); });
    if (!pending || !*pending) co_return;
    co_await rt::sleep_for(std::chrono::milliseconds(200));
  }
  // A task that ignored the stop: only its own children are ended, not its agent's others.
  co_await rt::run_blocking([&] {
    for (int64_t task : tasks) {
      auto outcome = pipeline::task_outcome(*core, task);
      if (outcome && outcome->status == "running") run::end_task_children(*core, outcome->agent_id, outcome->thread_id, task);
    }
  });
}

rt::Task<bool> drop_expired_leases(ConnectorState& state) {
  int64_t wall = state.clocks.wall();
  auto mono = state.clocks.monotonic();
  int64_t previous_wall = std::exchange(state.previous_tick_ms, wall);
  auto previous_mono = std::exchange(state.previous_tick, mono);
  int64_t gap = std::max<int64_t>(saturating_sub(saturating_sub(wall, previous_wall), elapsed_ms(previous_mono, mono)), 0);
  int64_t lease = std::max(state.lease_seconds, min_lease_seconds) * 1000;
  bool silent = state.last_answer_ms && saturating_sub(wall, *state.last_answer_ms) >= lease;
  if (gap < lease && !silent) co_return false;

  state.last_answer_ms.reset();
  auto core = state.core;
  auto rows = co_await rt::run_blocking(
      [&] { return core->with_db([](sqlite::Database& db) { return load_connector_runs(db); }); });
  if (!rows || rows->empty()) co_return false;
  std::vector<int64_t> tasks;
  for (const auto& row : *rows)
    if (row.local_task_id) tasks.push_back(*row.local_task_id);
  auto cancelling = cancel_connector_tasks(core, tasks);
  co_await std::move(cancelling);
  co_await rt::run_blocking([&] {
    core->with_db([&](sqlite::Database& db) {
      for (const auto& row : *rows) {
        if (row.local_task_id) forget_run_task(*core, *row.local_task_id);
        (void)db.execute("DELETE FROM connector_runs WHERE remote_id = ?1", row.remote_id);
      }
    });
  });
  for (const auto& row : *rows) {
    state.restarted_runs.erase(row.remote_id);
    state.done_without_answer.erase(row.remote_id);
    state.run_tasks.erase(row.remote_id);
    state.screen_summaries_sent.erase(row.remote_id);
  }
  connector_log(state, fmt::format("connector: {} run(s) lost their lease while this computer slept or was cut off: "
                                   "stopped and dropped",
                                   rows->size()));
  co_return true;
}

rt::Task<ConnectorTaskEnd> connector_task(ConnectorState state, rt::StopSignalPtr stop) {
  uint32_t failures = 0;
  bool refused = false;
  while (true) {
    if (stop->is_set()) co_return ConnectorTaskEnd{std::move(state), false, 0};
    auto raced = rt::race(run_cycle(state), stop->wait());
    auto cycle = co_await std::move(raced);
    if (cycle.index() == 1) co_return ConnectorTaskEnd{std::move(state), false, 0};
    CycleResult result = std::move(std::get<0>(cycle).result);

    int64_t wait = 0;
    if (auto* delay = std::get_if<CycleDelay>(&result)) {
      if (failures != 0 || refused) connector_log(state, "connector: syncing again");
      failures = 0;
      refused = false;
      wait = delay->ms;
    } else {
      auto* refusal = std::get_if<CycleRefused>(&result);
      if (state.runner_host) {
        state.runner_host->set_failing_state(state.answered ? 3 : 2);
        if (refusal) {
          connector_log(state, fmt::format("connector: the server refused the runner token (HTTP {})", refusal->status));
          co_return ConnectorTaskEnd{std::move(state), true, refusal->status};
        }
      }
      ++failures;
      uint32_t jitter = state.clocks.jitter();
      if (refusal) {
        if (!refused) {
          connector_log(state, fmt::format("connector: the server refused the runner token (HTTP {}), stopped polling, "
                                           "retrying every 5 minutes",
                                           refusal->status));
        }
        refused = true;
        wait = refused_retry_ms;
      } else {
        wait = backoff_wait_ms(failures, jitter);
        if (failures == 1 || failures % 30 == 0) {
          connector_log(state, "connector: sync failed: " + std::get<CycleError>(result).text);
        }
      }
    }

    if (!state.runner_host) {
      bool stopped = co_await sleep_or_stop(wait, stop);
      if (stopped) co_return ConnectorTaskEnd{std::move(state), false, 0};
      continue;
    }
    // In slices of a second, so a wake from sleep is noticed within one.
    while (wait > 0) {
      int64_t slice = std::min<int64_t>(wait, 1'000);
      bool stopped = co_await sleep_or_stop(slice, stop);
      if (stopped) co_return ConnectorTaskEnd{std::move(state), false, 0};
      wait -= slice;
      auto dropping = drop_expired_leases(state);
      if (co_await std::move(dropping)) break;
    }
  }
}

ConnectorTaskHandle spawn_connector_task(const rt::asio::any_io_executor& runtime, ConnectorState state,
                                         rt::StopSignalPtr stop, std::shared_ptr<core::Notify> ended) {
  ConnectorTaskHandle handle{std::move(ended)};
  rt::spawn_at(runtime, [](ConnectorState state, rt::StopSignalPtr stop, ConnectorTaskHandle handle) -> rt::Task<void> {
    try {
      auto running = connector_task(std::move(state), std::move(stop));
      *handle.end = co_await std::move(running);
    } catch (...) {
      // A failed task leaves no state behind; the starter treats it as an unexpected end.
    }
    *handle.finished = true;
    handle.ended->notify_one();
  }(std::move(state), std::move(stop), handle));
  return handle;
}

}  // namespace pellakin::connector

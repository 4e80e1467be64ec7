#pragma once
// The connector task: sync cycles one after another, spaced by the wait each asks for, backed
// off after failures; a refusal of the runner token ends it in runner mode and slows it to one
// try in 5 minutes under serve. It owns the connector state while it runs and hands it back.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/src/connector/connector_state.hpp"
#include "engine/src/core/notify.hpp"
#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::connector {

struct ConnectorTaskEnd {
  ConnectorState state;
  bool refused = false;
  int last_http_status = 0;
};

// The task's end as its starter sees it: `ended` is raised once, when `end` is filled (or the
// task failed: `end` stays empty).
struct ConnectorTaskHandle {
  std::shared_ptr<core::Notify> ended;
  std::shared_ptr<std::optional<ConnectorTaskEnd>> end = std::make_shared<std::optional<ConnectorTaskEnd>>();
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);
};

rt::Task<ConnectorTaskEnd> connector_task(ConnectorState state, rt::StopSignalPtr stop);

// Starts the task on `runtime`; `ended` is notified when it finishes, whichever way.
ConnectorTaskHandle spawn_connector_task(const rt::asio::any_io_executor& runtime, ConnectorState state,
                                         rt::StopSignalPtr stop, std::shared_ptr<core::Notify> ended);

// The wait after the `failures`-th failure in a row (1 and up), `jitter` from 0 to 999:
// 2 s doubling up to 60 s, plus up to a quarter.
int64_t backoff_wait_ms(uint32_t failures, uint32_t jitter);

// When the wall clock moved on by a whole lease more than the monotonic one (sleep), or the
// service has not answered for a whole lease, every handed-over run is stopped and forgotten;
// true when there was one. A lease below 30 s counts as 30 s.
rt::Task<bool> drop_expired_leases(ConnectorState& state);

// Cancels each task (queued ones leave their queue, running ones are stopped), then looks every
// 200 ms, at most 15 times, until none is queued or running.
rt::Task<void> cancel_connector_tasks(core::CorePtr core, std::vector<int64_t> tasks);

}  // namespace pellakin::connector

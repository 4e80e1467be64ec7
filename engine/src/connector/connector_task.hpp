#pragma once
// The connector task: it owns the connector state while it runs and hands it back at its end,
// with whether the service refused the runner token. The sync cycle is not built yet, so for now
// the task holds the state until its stop flag is raised.
#include <memory>
#include <optional>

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

}  // namespace pellakin::connector

#pragma once
// The service connector of `pellakin serve`: started when CORVESSA_URL and CORVESSA_RUNNER_TOKEN
// name a usable service, stopped at the end with the leaving sync.
#include <optional>

#include "engine/src/connector/service_url.hpp"
#include "engine/src/connector_sync/connector_task.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::serve {

struct ServeConnector {
  connector::ConnectorTaskHandle handle;
  rt::StopSignalPtr stop;
};

// Nothing without a checked address.
std::optional<ServeConnector> start_serve_connector(const core::CorePtr& core, const connector::ServiceUrlOutcome& service);

// Stops the task, waits for its end and sends the leaving sync unless the service refused the
// runner token.
rt::Task<void> stop_serve_connector(ServeConnector connector);

}  // namespace pellakin::serve

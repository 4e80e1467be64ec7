#pragma once
// The last runtime/sync of a stopping engine: it tells the service that this computer leaves, so
// it stops handing it runs at once. Tried once within 2 seconds; its outcome is only logged.
#include <chrono>

#include "engine/src/connector/connector_state.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::connector {

// Nothing is sent when `not_refused` is false or the last sync was refused.
rt::Task<void> leaving_sync(ConnectorState& state, bool not_refused,
                            std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace pellakin::connector

#pragma once
// What the service sends about runs already going: steers (extra instructions for the running
// agent, each delivered at most once and acknowledged), the acknowledgements it has taken, and
// cancels (a cancel for a run never seen here is answered by the next report).
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/connector/sync_data.hpp"

namespace pellakin::connector {

// The answer's "steer_acks" ids are confirmed: their stored acknowledgements are dropped.
void prune_steer_acks(ConnectorState& state, const Json& data);

rt::Task<void> cancel_remote_runs(ConnectorState& state, std::vector<std::string> run_ids);

rt::Task<void> deliver_remote_steers(ConnectorState& state, std::vector<RemoteSteer> steers);

}  // namespace pellakin::connector

#pragma once
// The body of runtime/sync: what this computer holds and can take now. Never fails: a read that
// fails leaves its part empty or zero.
#include "base/json/json.hpp"
#include "versions.hpp"
#include "engine/src/connector/connector_state.hpp"

namespace pellakin::connector {

inline constexpr const char* runner_version = engine_version;
inline constexpr int64_t long_poll_wait_ms = 20'000;

// The leaving body has exactly active_run_ids (empty), agents, capacity 0, leaving and
// runner_version.
Json build_sync_request(ConnectorState& state, bool leaving);

// Local work waits for the service, so the next sync comes soon and none is held open: brain
// jobs (also while their calls fail when `include_failed_jobs`), sign-in work under machine
// sync, and a connector agent's pending approval while approvals are mirrored.
bool more_work_waiting(const ConnectorState& state, bool include_failed_jobs);

// The runs this computer can take: the engine-wide cap when set, else the service's cap or one
// from the cores, 0 under a load of more than twice the cores.
struct RunCapacity {
  int64_t free = 0;
  std::optional<Json> machine_load;  // only without an engine-wide cap
};
struct CapacityInputs {
  uint64_t limit = 0;    // engine-wide cap, 0 for none
  int64_t running = 0;   // runs holding a slot
  int64_t queued = 0;    // queued connector runs
  int64_t cores = 1;
  std::optional<double> load1;
  std::optional<int64_t> service_cap;
  bool heavy_build = false;
};
RunCapacity run_capacity(const CapacityInputs& in);

}  // namespace pellakin::connector

#pragma once
// One sync cycle: ask runtime/sync what the service wants from this computer, act on the answer
// in a fixed order, and tell the connector task how long to wait before the next cycle.
#include <cstdint>
#include <string>
#include <variant>

#include "engine/src/connector/connector_state.hpp"
#include "engine/src/connector/sync_data.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::connector {

struct CycleDelay {
  int64_t ms = 0;
};
struct CycleError {
  std::string text;
};
struct CycleRefused {
  uint16_t status = 0;
};
using CycleResult = std::variant<CycleDelay, CycleError, CycleRefused>;

rt::Task<CycleResult> connector_main(ConnectorState& state);

// The wait a successful cycle asks for: 3 s, or poll_after_ms kept within 1 to 60 s; 1 s after a
// long poll or while local work waits for the service.
int64_t next_cycle_delay(const SyncData& data, bool soon);

}  // namespace pellakin::connector

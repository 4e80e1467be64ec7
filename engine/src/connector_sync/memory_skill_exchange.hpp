#pragma once
// The memory and skill exchanges of the sync cycle, each skipped while the service's sequence,
// the agents and (for memories) the local changes are as at the last complete one.
#include <cstdint>

#include "base/rt/runtime.hpp"
#include "engine/src/connector/connector_state.hpp"

namespace pellakin::connector {

rt::Task<void> exchange_memories(ConnectorState& state, int64_t memory_seq);
rt::Task<void> exchange_skills(ConnectorState& state, int64_t skill_seq);

}  // namespace pellakin::connector

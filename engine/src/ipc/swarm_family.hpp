#pragma once
// The swarm lines of ipc.sock: "swarm_enabled", "swarm_spawn", "swarm_status" and
// "swarm_integrate", each answered as {"result": ...} or {"error": text}.
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::ipc {

// The reply object of one line whose op names a swarm request; one whose members do not fit is
// answered with the reader's error, which names the member.
rt::Task<Json> answer_swarm_line(core::CorePtr core, Json request);

}  // namespace pellakin::ipc

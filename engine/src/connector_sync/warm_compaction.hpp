#pragma once
// Idle service agents whose prompt cache is still warm: a tiny keep-alive prompt keeps it warm
// for the next real run, or a compaction makes the context small while that is still cheap.
// One pass a minute at most, called at the end of each sync cycle; the coding agents then meet
// the summary check.
#include "engine/src/connector/connector_state.hpp"

namespace pellakin::connector {

inline constexpr const char* keep_alive_prompt =
    "Automatic keep-alive from the app, not a message from the person. Do nothing, use no tool, and reply with "
    "exactly: cache kept warm";

enum class WarmTask { ping, compact };

void warm_compact(ConnectorState& state);

}  // namespace pellakin::connector

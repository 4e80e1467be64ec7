#pragma once
// The start of an agent's run queue. The run engine's queue task (which claims queued tasks and
// starts their runs) belongs to the run engine; until it exists, starting a queue registers the
// agent's wake-up so that wake-ups sent meanwhile are kept for it.
#include <string_view>

namespace pellakin::core {

struct Core;

void spawn_run_queue(Core& core, std::string_view agent_id);

}  // namespace pellakin::core

#pragma once
// What one output line adds to the task's turn statistics for the run's end: its tool events
// (commands, written files, outputs) and the calls the program was refused.
#include <cstdint>

#include "engine/src/core/core.hpp"
#include "engine/src/turn/stream/line_record.hpp"

namespace pellakin::turn {

void note_line_stats(core::Core& core, int64_t task_id, const ParsedLine& line);

}  // namespace pellakin::turn

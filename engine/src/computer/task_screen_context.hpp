#pragma once
// The screen a spoken request was made over: the voice assistant notes it as it posts the
// request, the turn and the computer actions of that task read it.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/computer/tool_states.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

// Reads what is in front through the computer backend (blocking); none when it cannot tell.
std::optional<TaskScreenContext> read_screen_context(core::Core& core, int64_t task_id);
// Keeps the newest 64 notes.
void note_task_screen_context(core::Core& core, TaskScreenContext context);
std::optional<TaskScreenContext> task_screen_context(core::Core& core, int64_t task_id);

// A refusal because the engine's own window is in the way names the app the owner was in when
// they spoke this task's request; every other text is returned as it is.
std::string add_spoken_app_hint(core::Core& core, int64_t task_id, std::string refusal);

}  // namespace pellakin::computer

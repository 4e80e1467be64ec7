#pragma once
// The small picture of the screen after an action of a handed-over run, for its step report. It
// shows only what the engine may show: nothing while an off-limits app or page is in front or a
// secret field has focus, only the front window while off-limits windows are elsewhere.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

inline constexpr uint32_t kThumbnailSide = 320;
inline constexpr std::size_t kThumbnailBytes = 65'536;

// Base64 of the JPEG, or none when nothing may be shown or the capture failed. Blocking.
std::optional<std::string> take_step_thumbnail(ComputerBackend& backend);

// Takes the picture and attaches it to the step (task, seq); the step stops waiting either way.
void capture_step_thumbnail(core::Core& core, int64_t task_id, uint32_t seq);

}  // namespace pellakin::computer

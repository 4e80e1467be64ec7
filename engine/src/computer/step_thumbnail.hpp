#pragma once
// The small picture of the screen after an action of a handed-over run, for its step report. It
// shows only what the engine may show: nothing while an off-limits app or page is in front or a
// secret field has focus, only the front window while off-limits windows are elsewhere. The
// screen tools write their files into a private folder, and the files go again at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

inline constexpr std::size_t kThumbnailBytes = 65'536;

struct ThumbnailTools {
  std::filesystem::path folder;  // computer/thumbs of the data folder
  std::string screencapture;
  std::string sips;
};

// Base64 of the JPEG, or none when nothing may be shown or the capture failed. Blocking.
std::optional<std::string> take_step_thumbnail(ComputerBackend& backend, const ThumbnailTools& tools);

// Takes the picture and attaches it to the step (task, seq); the step stops waiting either way.
void capture_step_thumbnail(core::Core& core, int64_t task_id, uint32_t seq);

}  // namespace pellakin::computer

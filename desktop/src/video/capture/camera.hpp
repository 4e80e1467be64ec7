#pragma once
// The camera beside a tutorial recording: one ffmpeg child per camera part, stopped with "q".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process/process.hpp"

namespace pellakin::desktop::video::capture {

inline constexpr std::string_view kCameraLogTarget = "corvessa_desktop_lib::video::capture::session";

// Where the camera's frames come from: a ffmpeg input format and its input.
struct CameraInput {
  std::string format;  // "v4l2", or "lavfi" for a test picture
  std::string input;
};

// CORVESSA_CAMERA_INPUT ("lavfi:testsrc=size=1280x720:rate=30", "v4l2:/dev/video2"), else the
// first /dev/video*; none without either.
std::optional<CameraInput> camera_input();

std::vector<std::string> camera_arguments(const CameraInput& input, const std::filesystem::path& output);

using CaptureWarn = std::function<void(const std::string&)>;

// Returns at once; nothing when the child could not be started (warned "camera start failed: …").
std::optional<process::Child> start_camera(const std::filesystem::path& ffmpeg, const std::filesystem::path& output,
                                           const CaptureWarn& warn);

// "q" on its input, then up to 5 s for it to end, then a kill. Never fails.
void stop_camera(std::optional<process::Child>& camera);

// The environment every recording child gets: rebuilt, with only what reaching the display and
// the sound server needs.
void recording_child_environment(process::Command& command);

}  // namespace pellakin::desktop::video::capture

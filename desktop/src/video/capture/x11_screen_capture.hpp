#pragma once
// The X11 screen recorder behind the capture layer: the content list of x11_capture_content, and
// streams whose grabber thread reads the rectangle through XShm at 30 frames a second, paints the
// excluded windows (and, for a window, those stacked above it) black in every frame, and feeds
// one ffmpeg part child at a time. The pointer is never in the picture.
#include <filesystem>
#include <memory>

#include "desktop/src/video/capture/screen_capture.hpp"
#include "desktop/src/video/capture/session_start.hpp"

namespace pellakin::desktop::video::capture {

std::unique_ptr<ScreenCapture> make_x11_screen_capture(std::filesystem::path ffmpeg);

// The X11 input tap, cursor source and AT-SPI watcher beside `screen`; no warnings sink set.
RecorderBackends x11_recorder_backends(ScreenCapture& screen);

}  // namespace pellakin::desktop::video::capture

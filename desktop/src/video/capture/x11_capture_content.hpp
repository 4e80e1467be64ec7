#pragma once
// The Linux stand-ins of the capture layer's content list and permission readings: XRandR
// monitors and the window manager's client list; the X display, the accessibility bus, the
// XRecord extension, the sound server's default source and the video devices. Blocking: call
// them on the blocking pool.
#include "base/core/result.hpp"
#include "desktop/src/video/capture/permissions.hpp"
#include "desktop/src/video/capture/sck.hpp"

namespace pellakin::desktop::video::capture {

Result<ShareableContent> x11_shareable_content();

// The live reading of a permission key of the capture table.
PermissionState live_capture_permission(std::string_view key);
// Whether the accessibility bus answers (the stand-in of a trusted process).
bool accessibility_bus_answers();

}  // namespace pellakin::desktop::video::capture

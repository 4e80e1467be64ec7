#pragma once
// Addresses of the "corvessa" scheme delivered by the system: the video recording link and the
// sign-in callback. Web actions are refused here: only the main window's own page may ask.
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr const char* kVideoRecordLink = "corvessa://video/record";

void handle_deep_link(Shell& shell, const std::string& url);

// The browser sign-in's way back: a code to trade for the session, or an error.
void handle_connect_callback(Shell& shell, const std::string& url);

}  // namespace pellakin::desktop

#pragma once
// The session bus, which the tray icon and the keychain (the Secret Service) both speak over:
// without one there is neither.
#include <string_view>

namespace pellakin::desktop {

// The error of the tray icon's start and of every keychain call where no session bus was found.
inline constexpr std::string_view kNoSessionBus = "no session bus";

// Whether this process can have a session bus: the one DBUS_SESSION_BUS_ADDRESS names, or the one
// GLib finds or starts itself.
bool session_bus_found();

// The one line of the log that says there is no session bus and what that costs; said once per
// process, whichever finds it first.
void say_no_session_bus();

}  // namespace pellakin::desktop

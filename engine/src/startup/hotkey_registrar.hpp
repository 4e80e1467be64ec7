#pragma once
// The engine's system-wide hotkey: on a desktop with an X display (DISPLAY set) a key grabbed on
// its root window; without a display there is none, and registering says so.
#include <memory>

#include "engine/src/core/core.hpp"

namespace pellakin::startup {

// None without a display.
std::shared_ptr<core::HotkeyRegistrar> system_hotkey_registrar();

}  // namespace pellakin::startup

#pragma once
// What the global shortcuts do: every press and release of a registered Ctrl+Alt shortcut
// comes here, and the key alone chooses the action.
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// Main thread; never waits. Anything but exactly Ctrl+Alt is ignored, and so is the release
// of any key but D.
void global_shortcut_handler(Shell& shell, const ShortcutEvent& event);

}  // namespace pellakin::desktop

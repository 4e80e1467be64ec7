#pragma once
// The pages' focus commands: `focus_tasks`, `focus_start`, `focus_complete`, `focus_abandon`
// and `focus_status`.
#include <functional>

#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_focus_commands(CommandHub& hub);

// Ctrl+Alt+F: starts a session with the remembered choice, or completes the running one (its
// task left open), and says so in a notification.
void start_focus_shortcut_task(Shell& shell);

// "time-changed" to the tray and capture windows, posted to the main thread.
std::function<void()> focus_announcer(Shell& shell);

}  // namespace pellakin::desktop

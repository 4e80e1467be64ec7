#pragma once
// The pages' focus commands: `focus_tasks`, `focus_start`, `focus_complete`, `focus_abandon`
// and `focus_status`.
#include <functional>
#include <optional>

#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Ctrl+Alt+F: starts a session with the remembered choice, or completes the running one (its
// task left open), and says so in a notification. The task holds what it needs from the call on,
// so it may outlive the shell (a quit while it waits); none when the states are not there yet.
std::optional<rt::Task<void>> focus_shortcut_task(Shell& shell);
void start_focus_shortcut_task(Shell& shell);

// "time-changed" to the tray and capture windows, posted to the main thread.
std::function<void()> focus_announcer(Shell& shell);

}  // namespace pellakin::desktop

#pragma once
// Rebuilding the main window from scratch: the old window is closed, and a new one opens at the
// same page once the old one is gone.
#include <chrono>
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr int kMainWaitPolls = 40;
inline constexpr std::chrono::milliseconds kMainWaitPollInterval{50};

// The page the main window comes back at: its last in-app page, else the dashboard.
std::string main_reload_address(Shell& shell);

// Main thread: without a main window one opens at once at the reload address; otherwise the
// window is closed and `main_window_wait_task` brings it back there.
void rebuild_main_window(Shell& shell);

// Started on the runtime and not awaited: polls every 50 ms, at most 40 times, until no main
// window exists, then opens it at `address` on the main thread (after the last poll even when
// the old window is still there).
void main_window_wait_task(Shell& shell, std::string address);

}  // namespace pellakin::desktop

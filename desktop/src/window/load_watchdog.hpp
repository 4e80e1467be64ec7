#pragma once
// The main window's load watchdog: when no page of an http(s) navigation begins to load in time,
// the window gets the local load-failure page, told whether the service answered at all. A page
// of the service that does not answer the probe gets that page as soon as the probe ends. Until
// then, a page of the service that has not begun after a moment gets a notice over the window
// that says what it waits for, with Try again, while it goes on loading underneath.
#include <chrono>
#include <cstdint>
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr std::chrono::seconds kProbeTimeout{8};
inline constexpr std::chrono::seconds kSlowDeadline{45};     // the service answered the probe
inline constexpr std::chrono::seconds kOfflineDeadline{12};  // it did not, for a page of another site
inline constexpr std::chrono::seconds kWaitNoticeDelay{2};
inline constexpr const char* kWaitNoticeText = "Waiting for Corvessa's service to answer\u2026";

// Watches the main window's navigation to `url` (http and https only); a newer arming replaces
// an older one.
void arm_load_watchdog(Shell& shell, const std::string& url);
// The load of `url` failed (no page can come): the load-failure page follows at once, after the
// probe for a page of the service.
void watch_failed_load(Shell& shell, const std::string& url);
// Main thread: a page began to load; the current arming stands down and its notice goes.
void disarm_load_watchdog(Shell& shell);

// Main thread: the main window, when it exists, goes to the load-failure page for `to`.
void show_load_failure_page(Shell& shell, const std::string& to, bool reachable);

}  // namespace pellakin::desktop

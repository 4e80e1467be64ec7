#include "desktop/src/platform/atspi_connection.hpp"

#include <atspi/atspi.h>

#include <chrono>
#include <thread>

namespace pellakin::desktop::platform {
namespace {

constexpr int kAtspiConnectAttempts = 3;
constexpr int kAtspiRetryPauseMs = 250;

bool connected = false;

bool desktop_answers() {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  GError* error = nullptr;
  (void)atspi_accessible_get_child_count(desktop, &error);
  g_object_unref(desktop);
  if (!error) return true;
  g_error_free(error);
  return false;
}

}  // namespace

bool atspi_connect(int call_timeout_ms) {
  if (connected) return true;
  // A fresh accessibility bus now and then refuses the first connection's greeting, or is not
  // listening yet; a connection a moment later is answered.
  for (int attempt = 0; attempt < kAtspiConnectAttempts && !connected; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kAtspiRetryPauseMs));
    const int status = atspi_init();
    atspi_set_timeout(call_timeout_ms, call_timeout_ms);
    connected = (status == 0 || status == 1) && desktop_answers();
    // Undone, the next try connects afresh: with no bus the library stays marked as set up, and
    // its first call would end the process for want of a connection.
    if (!connected) atspi_exit();
  }
  return connected;
}

void atspi_dispatch_announcements() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace pellakin::desktop::platform

#include "desktop/src/platform/atspi_connection.hpp"

#include <atspi/atspi.h>
#include <gdk/gdk.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace pellakin::desktop::platform {
namespace {

constexpr int kAtspiConnectAttempts = 3;

std::mutex users_mutex;
int users = 0;            // connections handed out as ok and not given up
bool library_ours = false;  // set up by us, not by the toolkit's bridge: ours to close
constexpr int kAtspiRetryPauseMs = 250;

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

AtspiConnection atspi_connect(GMainContext* context, int call_timeout_ms) {
  std::lock_guard lock(users_mutex);
  AtspiConnection out;
  // A fresh accessibility bus now and then refuses the first connection's greeting, or is not
  // listening yet; a connection a moment later is answered.
  for (int attempt = 0; attempt < kAtspiConnectAttempts && !out.ok; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kAtspiRetryPauseMs));
    const int status = atspi_init();
    if (status != 0 && status != 1) {
      // No bus: the library stays marked as set up, and the next init would answer 1 with no
      // connection, which its first call ends the program on. Undone, the next try connects.
      atspi_exit();
      continue;
    }
    // The toolkit's own accessibility bridge in this process (GTK up, NO_AT_BRIDGE unset)
    // shares the library's one connection to the bus. Moving that connection to our context,
    // or closing it, would take the program's own windows off the bus; our calls block on
    // their replies without it.
    const bool bridge = gdk_display_get_default() != nullptr && !std::getenv("NO_AT_BRIDGE");
    out.owner = status == 0 && !bridge;
    if (out.owner) atspi_set_main_context(context);
    atspi_set_timeout(call_timeout_ms, call_timeout_ms);
    out.ok = desktop_answers();
    if (!out.ok && out.owner && users == 0) atspi_exit();
  }
  if (out.ok && users++ == 0) library_ours = out.owner;
  return out;
}

void atspi_disconnect() {
  std::lock_guard lock(users_mutex);
  if (users > 0 && --users == 0 && library_ours) atspi_exit();
}

}  // namespace pellakin::desktop::platform

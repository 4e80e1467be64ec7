#include "desktop/src/platform/session_bus.hpp"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>

#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {

bool session_bus_found() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // GLib's error names only its last try ("Failed to execute child process dbus-launch"), not
  // what is missing.
  if (error) g_error_free(error);
  if (!bus) return false;
  g_object_unref(bus);
  return true;
}

void say_no_session_bus() {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  log::warn(log::kApp,
            "no session bus was found (DBUS_SESSION_BUS_ADDRESS {}), so there is no tray icon and no keychain: "
            "sign-ins are not kept, and closing the window quits; start Corvessa in a desktop session that has one",
            std::getenv("DBUS_SESSION_BUS_ADDRESS") ? "names none that answers" : "is not set");
}

}  // namespace pellakin::desktop

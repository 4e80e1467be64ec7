#include "desktop/src/platform/logind_events.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/src/log/log.hpp"
#include "desktop/src/platform/tracker_platform.hpp"

namespace pellakin::desktop {
namespace {

void on_logind_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member,
                      GVariant* params, gpointer data) {
  const auto& sink = *static_cast<const SystemEventSink*>(data);
  const std::string_view iface(interface), name(member);
  auto flag = [&] {
    gboolean on = FALSE;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &on);
    return on == TRUE;
  };
  if (iface == "org.freedesktop.login1.Manager" && name == "PrepareForSleep") {
    sink(SystemEvent{flag() ? SystemEvent::Kind::will_sleep : SystemEvent::Kind::did_wake, {}, false});
  } else if (iface == "org.freedesktop.login1.Manager" && name == "PrepareForShutdown") {
    if (flag()) sink(SystemEvent{SystemEvent::Kind::will_power_off, {}, false});
  } else if (iface == "org.freedesktop.login1.Session" && name == "Lock") {
    sink(SystemEvent{SystemEvent::Kind::locked, "lock", false});
  } else if (iface == "org.freedesktop.login1.Session" && name == "Unlock") {
    sink(SystemEvent{SystemEvent::Kind::unlocked, {}, true});
  }
}

// The object of this program's login session: its own, or its user's graphical one when the
// program runs outside a session (started by the user's service manager). None without logind,
// or with no session of this user: no lock is then this login's.
std::optional<std::string> own_session_path(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "GetSession", g_variant_new("(s)", "auto"),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    log::warn(log::kTracker, "the session's lock is not followed: logind did not name this login's session ({})",
              error ? error->message : "no answer");
    if (error) g_error_free(error);
    return std::nullopt;
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path ? path : "";
  g_variant_unref(reply);
  return out;
}

}  // namespace

void watch_logind_events(SystemEventSink sink) {
  const char* which = std::getenv("CORVESSA_LOGIND_BUS");
  const bool session = which && std::strcmp(which, "session") == 0;
  GError* error = nullptr;
  // A connection of its own: the shared one of the process may belong to another bus address.
  gchar* address = g_dbus_address_get_for_bus_sync(session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, nullptr, &error);
  GDBusConnection* bus = nullptr;
  if (address) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (!bus) {
    if (error) g_error_free(error);
    return;
  }
  std::thread([bus, session, sink = std::make_unique<SystemEventSink>(std::move(sink))] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // The session bus has no logind: any sender will do there.
    const char* sender = session ? nullptr : "org.freedesktop.login1";
    g_dbus_connection_signal_subscribe(bus, sender, "org.freedesktop.login1.Manager", nullptr, nullptr, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_logind_signal, sink.get(), nullptr);
    // Only this login's lock: every session's Lock and Unlock reach every listener, and another
    // user's locked session would otherwise stop this one's tracking until that user came back.
    if (auto path = own_session_path(bus))
      g_dbus_connection_signal_subscribe(bus, sender, "org.freedesktop.login1.Session", nullptr, path->c_str(), nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_logind_signal, sink.get(), nullptr);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
}

}  // namespace pellakin::desktop

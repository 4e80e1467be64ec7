#include "desktop/src/platform/atspi_browser_tab.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>

#include "base/text/utf8.hpp"
#include "desktop/src/platform/atspi_connection.hpp"
#include "desktop/src/platform/atspi_objects.hpp"
#include "desktop/src/platform/window_privacy.hpp"

namespace pellakin::desktop::platform {
namespace {

constexpr int kCallTimeoutMs = 200;
constexpr int kStatusTimeoutMs = 1000;
// The address bar sits in the window's top toolbar, a few levels down; the page itself is
// never walked.
constexpr int kWalkDepth = 16;
constexpr int kWalkNodes = 600;

using Clock = std::chrono::steady_clock;

std::optional<AtspiRole> role_of(AtspiAccessible* acc) {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(acc, &error);
  if (atspi_failed(error)) return std::nullopt;
  return role;
}

std::optional<std::string> all_text(AtspiAccessible* acc) {
  AtspiText* text = atspi_accessible_get_text_iface(acc);
  if (!text) return std::nullopt;
  GError* error = nullptr;
  gchar* got = atspi_text_get_text(text, 0, -1, &error);
  g_object_unref(text);
  std::optional<std::string> out;
  if (!atspi_failed(error) && got) out = text::lossy_utf8(got);
  g_free(got);
  return out;
}

// The first single-line entry of a toolbar, depth first, pages left out.
struct FieldSearch {
  Clock::time_point deadline;
  int nodes = 0;
  bool timed_out = false;
};

std::optional<AtspiRef> find_address_field(AtspiRef node, int depth, bool in_toolbar, FieldSearch& search) {
  if (depth > kWalkDepth || ++search.nodes > kWalkNodes) return std::nullopt;
  if (Clock::now() > search.deadline) {
    search.timed_out = true;
    return std::nullopt;
  }
  const auto role = role_of(node.p);
  if (!role || *role == ATSPI_ROLE_DOCUMENT_WEB || *role == ATSPI_ROLE_DOCUMENT_FRAME) return std::nullopt;
  if (in_toolbar && *role == ATSPI_ROLE_ENTRY && !atspi_has_state(node.p, ATSPI_STATE_MULTI_LINE)) return node;
  const bool toolbar = in_toolbar || *role == ATSPI_ROLE_TOOL_BAR;
  for (auto& child : atspi_children(node.p))
    if (auto found = find_address_field(std::move(child), depth + 1, toolbar, search)) return found;
  return std::nullopt;
}

// The window the user sees of this browser: its active one, else the one of the X title.
std::optional<AtspiRef> front_window(AtspiAccessible* app, const std::string& front_title) {
  std::optional<AtspiRef> titled;
  std::optional<AtspiRef> first;
  for (auto& window : atspi_children(app)) {
    const auto role = role_of(window.p);
    if (role != ATSPI_ROLE_FRAME && role != ATSPI_ROLE_WINDOW) continue;
    if (atspi_has_state(window.p, ATSPI_STATE_ACTIVE)) return std::move(window);
    const auto name = atspi_name(window.p);
    if (name.empty()) continue;  // the browser's hidden helper windows
    // A private window's accessible name is its title and a note: "<title> (Incognito)".
    if (!titled && !front_title.empty() && (name == front_title || name.starts_with(front_title + " (")))
      titled.emplace(std::move(window));
    else if (!first)
      first.emplace(std::move(window));
  }
  if (titled) return titled;
  return first;
}

GVariant* a11y_status_call(const char* method, GVariant* args, const GVariantType* reply) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GVariant* out = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                              method, args, reply, G_DBUS_CALL_FLAGS_NONE, kStatusTimeoutMs, nullptr,
                                              &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return out;
}

}  // namespace

BrowserTabReading atspi_read_front_tab(const std::vector<int>& pids, const std::string& front_title, int limit_ms) {
  BrowserTabReading out;
  if (!atspi_connect(kCallTimeoutMs)) return out;
  atspi_dispatch_announcements();
  AtspiRef desktop(atspi_get_desktop(0));
  if (!desktop) return out;
  out.bus = true;
  FieldSearch search{Clock::now() + std::chrono::milliseconds(limit_ms)};
  for (auto& app : atspi_children(desktop.p)) {
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(app.p, &error);
    if (atspi_failed(error) || std::find(pids.begin(), pids.end(), static_cast<int>(pid)) == pids.end()) continue;
    auto window = front_window(app.p, front_title);
    if (!window) continue;
    out.window = true;
    const WindowDescription described{atspi_name(app.p), {}, atspi_name(window->p), 0,
                                                      static_cast<int32_t>(pid)};
    out.private_window = window_privacy(described, -1) == WindowPrivacy::private_browsing;
    auto field = find_address_field(std::move(*window), 0, false, search);
    out.timed_out = search.timed_out;
    if (!field) break;
    out.address_field = true;
    out.editing = atspi_has_state(field->p, ATSPI_STATE_FOCUSED);
    out.address = all_text(field->p).value_or(std::string());
    break;
  }
  return out;
}

std::optional<bool> accessibility_switched_on() {
  GVariant* reply = a11y_status_call("Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"));
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> out;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

bool switch_accessibility_on() {
  GVariant* reply = a11y_status_call(
      "Set", g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return accessibility_switched_on().value_or(false);
}

}  // namespace pellakin::desktop::platform

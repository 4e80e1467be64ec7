#include "desktop/src/platform/atspi_browser_tab.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>

#include "base/text/utf8.hpp"
#include "desktop/src/platform/atspi_connection.hpp"
#include "desktop/src/platform/atspi_objects.hpp"
#include "desktop/src/platform/read_budget.hpp"
#include "desktop/src/platform/window_privacy.hpp"

namespace pellakin::desktop::platform {
namespace {

// What the other readers of the bus (the recording's watcher) are given per call.
constexpr int kCallTimeoutMs = 200;
constexpr int kStatusTimeoutMs = 1000;
// The address bar sits in the window's top toolbar, a few levels down; the page itself is
// never walked.
constexpr int kWalkDepth = 16;
constexpr int kWalkNodes = 600;

// The bus library counts a call's time-out from its own clock in whole milliseconds, so a call
// may time out a moment before the read's time is up.
constexpr int kSpentSlackMs = 10;

// The calls of one read: each is given what is left of the read's time as its time-out, and a
// call that fails once the time is spent ends the read as timed out.
class TabReadCalls {
 public:
  explicit TabReadCalls(int limit_ms) : budget_(std::chrono::milliseconds(std::max(limit_ms, 0))) {}
  ~TabReadCalls() { atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs); }
  TabReadCalls(const TabReadCalls&) = delete;
  TabReadCalls& operator=(const TabReadCalls&) = delete;

  // Whether another call may be made; it is then armed with what is left.
  bool arm() {
    if (timed_out()) return false;
    const int left = left_ms();
    atspi_set_timeout(left, left);
    return true;
  }
  bool failed(GError*& error) { return atspi_failed(error); }
  // Whether the read's time is (all but) spent: a call that waited for a peer that does not
  // answer comes back, with or without an error, only then.
  bool timed_out() {
    if (!timed_out_ && left_ms() <= kSpentSlackMs) timed_out_ = true;
    return timed_out_;
  }
  int left_ms() const { return budget_.next_call_ms().value_or(0); }

  std::optional<AtspiRole> role(AtspiAccessible* acc) {
    if (!arm()) return std::nullopt;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(acc, &error);
    if (failed(error)) return std::nullopt;
    return role;
  }
  std::optional<std::string> name(AtspiAccessible* acc) {
    if (!arm()) return std::nullopt;
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(acc, &error);
    if (failed(error)) return std::nullopt;
    return atspi_take_text(name);
  }
  std::optional<guint> pid(AtspiAccessible* acc) {
    if (!arm()) return std::nullopt;
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(acc, &error);
    if (failed(error)) return std::nullopt;
    return pid;
  }
  bool has_state(AtspiAccessible* acc, AtspiStateType state) {
    if (!arm()) return false;
    AtspiStateSet* set = atspi_accessible_get_state_set(acc);
    if (!set) return false;
    const bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
  }
  std::optional<WindowBounds> bounds(AtspiAccessible* acc) {
    if (!arm()) return std::nullopt;
    AtspiComponent* component = atspi_accessible_get_component_iface(acc);
    if (!component) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    g_object_unref(component);
    std::optional<WindowBounds> out;
    if (!failed(error) && rect) out = WindowBounds{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    return out;
  }
  std::vector<AtspiRef> children(AtspiAccessible* acc) {
    std::vector<AtspiRef> out;
    if (!arm()) return out;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(acc, &error);
    if (failed(error)) return out;
    for (gint i = 0; i < count && arm(); ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, &error);
      if (failed(error)) {
        if (timed_out()) break;
        continue;
      }
      if (child) out.emplace_back(child);
    }
    return out;
  }
  std::optional<std::string> all_text(AtspiAccessible* acc) {
    if (!arm()) return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(acc);
    if (!text) return std::nullopt;
    GError* error = nullptr;
    gchar* got = atspi_text_get_text(text, 0, -1, &error);
    g_object_unref(text);
    std::optional<std::string> out;
    if (!failed(error) && got) out = text::lossy_utf8(got);
    g_free(got);
    return out;
  }

 private:
  ReadBudget budget_;
  bool timed_out_ = false;
};

// The first single-line entry of a toolbar, depth first, pages left out.
std::optional<AtspiRef> find_address_field(TabReadCalls& calls, AtspiRef node, int depth, bool in_toolbar, int& nodes) {
  if (depth > kWalkDepth || ++nodes > kWalkNodes) return std::nullopt;
  const auto role = calls.role(node.p);
  if (!role || *role == ATSPI_ROLE_DOCUMENT_WEB || *role == ATSPI_ROLE_DOCUMENT_FRAME) return std::nullopt;
  if (in_toolbar && *role == ATSPI_ROLE_ENTRY && !calls.has_state(node.p, ATSPI_STATE_MULTI_LINE)) return node;
  const bool toolbar = in_toolbar || *role == ATSPI_ROLE_TOOL_BAR;
  for (auto& child : calls.children(node.p)) {
    if (calls.timed_out()) break;
    if (auto found = find_address_field(calls, std::move(child), depth + 1, toolbar, nodes)) return found;
  }
  return std::nullopt;
}

struct IdentifiedWindow {
  AtspiRef window;
  std::string name;
};

// The accessible window of the X window: the one of its process whose name is the X title (a
// private window's adds a note: "<title> (Incognito)"); of several alike, the one at the X
// window's place, else the active one. None or no single one: not found, never another window of
// the browser.
std::optional<IdentifiedWindow> identified_window(TabReadCalls& calls, AtspiAccessible* app,
                                                  const FrontWindowIdentity& front) {
  if (front.title.empty()) return std::nullopt;
  std::vector<IdentifiedWindow> alike;
  for (auto& window : calls.children(app)) {
    auto name = calls.name(window.p);
    if (calls.timed_out()) return std::nullopt;
    // Empty: the browser's hidden helper windows.
    if (!name || name->empty() || (*name != front.title && !name->starts_with(front.title + " ("))) continue;
    const auto role = calls.role(window.p);
    if (role != ATSPI_ROLE_FRAME && role != ATSPI_ROLE_WINDOW) continue;
    alike.push_back({std::move(window), std::move(*name)});
  }
  if (calls.timed_out()) return std::nullopt;
  const auto single = [&](const auto& fits) -> std::optional<IdentifiedWindow> {
    std::optional<IdentifiedWindow> found;
    for (auto& candidate : alike) {
      if (!fits(candidate)) continue;
      if (found) return std::nullopt;
      found.emplace(std::move(candidate));
    }
    return found;
  };
  if (alike.size() <= 1) return single([](const IdentifiedWindow&) { return true; });
  if (front.bounds) {
    std::vector<bool> placed;
    for (auto& candidate : alike) placed.push_back(calls.bounds(candidate.window.p) == front.bounds);
    if (std::count(placed.begin(), placed.end(), true) == 1) {
      std::size_t at = 0;
      return single([&](const IdentifiedWindow&) { return placed[at++]; });
    }
  }
  return single([&](const IdentifiedWindow& candidate) { return calls.has_state(candidate.window.p, ATSPI_STATE_ACTIVE); });
}

GVariant* a11y_status_call(const char* method, GVariant* args, const GVariantType* reply, int timeout_ms) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GVariant* out = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                              method, args, reply, G_DBUS_CALL_FLAGS_NONE, std::max(timeout_ms, 1), nullptr,
                                              &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return out;
}

}  // namespace

BrowserTabReading atspi_read_front_tab(const FrontWindowIdentity& front, int limit_ms) {
  BrowserTabReading out;
  TabReadCalls calls(limit_ms);
  if (front.pid <= 0 || !calls.arm() || !atspi_connect(calls.left_ms())) return out;
  atspi_dispatch_announcements();
  AtspiRef desktop(atspi_get_desktop(0));
  if (!desktop) return out;
  out.bus = true;
  for (auto& app : calls.children(desktop.p)) {
    if (calls.pid(app.p) != static_cast<guint>(front.pid)) {
      if (calls.timed_out()) break;
      continue;
    }
    auto window = identified_window(calls, app.p, front);
    if (!window) break;
    out.window = true;
    const WindowDescription described{calls.name(app.p).value_or(""), front.bundle_id, window->name, 0, front.pid};
    out.private_window = window_privacy(described, -1) == WindowPrivacy::private_browsing;
    // Only a name that is the X title and nothing more tells a window is not private: a private
    // window's note may come later than the window, or in words not known here.
    out.ordinary_window = !out.private_window && window->name == front.title && !calls.timed_out();
    int nodes = 0;
    auto field = find_address_field(calls, std::move(window->window), 0, false, nodes);
    if (!field) break;
    out.address_field = true;
    if (!out.ordinary_window) break;
    out.editing = calls.has_state(field->p, ATSPI_STATE_FOCUSED);
    out.address = calls.all_text(field->p).value_or(std::string());
    break;
  }
  out.timed_out = calls.timed_out();
  if (out.timed_out) {
    out.ordinary_window = false;
    out.address.clear();
  }
  return out;
}

std::optional<bool> accessibility_switched_on(int timeout_ms) {
  GVariant* reply =
      a11y_status_call("Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), timeout_ms);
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
      "Set", g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      kStatusTimeoutMs);
  if (!reply) return false;
  g_variant_unref(reply);
  return accessibility_switched_on().value_or(false);
}

}  // namespace pellakin::desktop::platform

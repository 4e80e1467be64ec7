#include "desktop/src/tray/tray_window.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {
namespace {

constexpr int kTrayWidth = 720;
constexpr int kTrayHeight = 680;

bool usable_scale(double s) { return std::isnormal(s) && s > 0; }

// Nearest integer, halves away from zero, saturated to 32 bits.
int saturated_round(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int>(r);
}

double scale_of(const MonitorFacts& monitor) { return usable_scale(monitor.scale) ? monitor.scale : 1.0; }

// The icon in the monitor's physical pixels.
IconRect physical(IconRect icon, const MonitorFacts& monitor) {
  if (!icon.logical) return icon;
  const double s = scale_of(monitor);
  icon.x *= s, icon.y *= s, icon.width *= s, icon.height *= s;
  icon.logical = false;
  return icon;
}

// How far the point lies outside the monitor's area: 0 inside it.
double distance_outside(double x, double y, const MonitorFacts& m) {
  const double dx = std::max({m.x - x, 0.0, x - (m.x + *m.width)});
  const double dy = std::max({m.y - y, 0.0, y - (m.y + *m.height)});
  return std::hypot(dx, dy);
}

}  // namespace

MonitorFacts monitor_of_icon(const IconRect& icon, const std::vector<MonitorFacts>& monitors) {
  if (monitors.empty()) return {};
  const MonitorFacts* best = &monitors.front();
  double best_distance = std::numeric_limits<double>::infinity();
  for (const auto& m : monitors) {
    if (!m.width || !m.height) continue;
    const IconRect p = physical(icon, m);
    const double d = distance_outside(p.x + p.width / 2, p.y + p.height / 2, m);
    if (d < best_distance) best = &m, best_distance = d;
  }
  return *best;
}

std::pair<int, int> tray_window_position(IconRect icon, const MonitorFacts& monitor, double window_w,
                                         double window_h) {
  const double s = scale_of(monitor);
  icon = physical(icon, monitor);
  const double inf = std::numeric_limits<double>::infinity();
  const double left = monitor.x, top = monitor.y;
  const double right = left + monitor.width.value_or(inf);
  const double bottom = top + monitor.height.value_or(inf);
  double x = icon.x + icon.width / 2 - window_w / 2;
  if (x > right - window_w - 8 * s) x = right - window_w - 8 * s;
  if (x < left) x = left;
  double y = icon.y > top + (bottom - top) / 2 ? icon.y - window_h : icon.y + icon.height;
  if (y > bottom - window_h) y = bottom - window_h;
  if (y < top) y = top;
  return {saturated_round(x), saturated_round(y)};
}

void open_tray_window(Shell& shell, IconRect icon, const std::optional<std::string>& tab) {
  const MonitorFacts monitor = monitor_of_icon(icon, shell.monitors());
  const double s = scale_of(monitor);
  WindowSpec spec;
  spec.label = kTrayLabel;
  spec.url = app_page_url(tab ? "/index.html?tab=" + *tab : std::string("/index.html"));
  spec.title = "Corvessa tray";
  spec.width = kTrayWidth;
  spec.height = kTrayHeight;
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.hidden = true;
  spec.position = tray_window_position(icon, monitor, kTrayWidth * s, kTrayHeight * s);
  if (auto made = shell.create_window(spec); !made) {
    log::error(log::kApp, "tray window failed");
    return;
  }
  shell.show_window(kTrayLabel);
}

void open_tray_page(Shell& shell, const std::string& tab) {
  if (shell.has_window(kTrayLabel)) {
    shell.show_window(kTrayLabel);
    shell.emit_to_window(kTrayLabel, "goto-tab", Json(tab));
    return;
  }
  // With no icon to open under (no session bus), where panels keep their icons.
  auto icon = shell.tray_icon_rect();
  if (!icon) icon = top_right_corner(shell.monitor_facts());
  open_tray_window(shell, *icon, tab);
}

void goto_tab(Shell& shell, const std::string& tab) {
  static constexpr std::array<std::string_view, 5> kTabs = {"today", "focus", "tracking", "agents", "voice"};
  bool known = false;
  for (auto t : kTabs) known = known || t == tab;
  if (!known) return;
  // Asked by the service's page: under the icon only.
  if (shell.has_window(kTrayLabel) || shell.tray_icon_rect()) open_tray_page(shell, tab);
}

}  // namespace pellakin::desktop

#include "desktop/src/tray/tray_window.hpp"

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

}  // namespace

std::pair<int, int> tray_window_position(IconRect icon, const MonitorFacts& monitor, double window_w,
                                         double window_h) {
  const double s = usable_scale(monitor.scale) ? monitor.scale : 1.0;
  if (icon.logical) {
    icon.x *= s, icon.y *= s, icon.width *= s, icon.height *= s;
  }
  const double inf = std::numeric_limits<double>::infinity();
  const double screen_w = monitor.width.value_or(inf);
  const double screen_h = monitor.height.value_or(inf);
  double x = icon.x + icon.width / 2 - window_w / 2;
  if (x > screen_w - window_w - 8 * s) x = screen_w - window_w - 8 * s;
  if (x < 0) x = 0;
  double y = icon.y > screen_h / 2 ? icon.y - window_h : icon.y + icon.height;
  if (y < 0) y = 0;
  return {saturated_round(x), saturated_round(y)};
}

void open_tray_window(Shell& shell, IconRect icon, const std::optional<std::string>& tab) {
  const MonitorFacts monitor = shell.monitor_facts();
  const double s = usable_scale(monitor.scale) ? monitor.scale : 1.0;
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
  if (!icon) icon = IconRect{shell.monitor_facts().width.value_or(0), 0, 0, 0, false};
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

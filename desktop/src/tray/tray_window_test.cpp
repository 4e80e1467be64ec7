#include "desktop/src/tray/tray_window.hpp"

#include <gtest/gtest.h>

#include "desktop/src/platform/status_notifier.hpp"

namespace pellakin::desktop {
namespace {

TEST(TrayWindowPlacement, CentredUnderTheIconKeptOnScreenAndAboveALowIcon) {
  struct Case {
    const char* what;
    IconRect icon;
    MonitorFacts monitor;
    double w, h;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"clamped 8 points off the right edge", {2800, 0, 44, 24}, {2.0, 2880, 1800}, 1440, 1360, {1424, 24}},
      {"centred, below the icon", {700, 10, 40, 20}, {1.0, 1920, 1080}, 720, 680, {360, 30}},
      {"a logical rectangle is scaled", {350, 5, 20, 10, true}, {2.0, 3840, 2160}, 1440, 1360, {0, 30}},
      {"icon in the lower half: above it", {1000, 1050, 40, 30}, {1.0, 1920, 1080}, 720, 680, {660, 370}},
      {"at the left edge: not off screen", {10, 0, 20, 20}, {1.0, 1920, 1080}, 720, 680, {0, 20}},
      {"no monitor: no clamping", {5000, 0, 40, 20}, {1.0, std::nullopt, std::nullopt}, 720, 680, {4660, 20}},
      {"halves round away from zero", {100.5, 0, 1000, 0.5}, {1.0, 4000, 4000}, 400, 400, {401, 1}},
      {"an unusable scale counts as 1", {700, 10, 40, 20, true}, {0.0, 1920, 1080}, 720, 680, {360, 30}},
      {"a window that would pass the bottom edge is kept inside", {100, 500, 20, 20}, {1.0, 1920, 1080}, 720, 680, {0, 400}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_window_position(c.icon, c.monitor, c.w, c.h), c.want) << c.what;
}

// With several monitors the window opens on the one holding the icon, inside it.
TEST(TrayWindowPlacement, OnTheMonitorHoldingTheIconSideBySideAndStacked) {
  auto monitor = [](double x, double y, double w, double h, double scale = 1.0) {
    MonitorFacts m{scale, w, h};
    m.x = x, m.y = y;
    return m;
  };
  const std::vector<MonitorFacts> side_by_side = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440)};
  const std::vector<MonitorFacts> stacked = {monitor(0, 0, 1920, 1080), monitor(0, 1080, 1920, 1080)};
  const std::vector<MonitorFacts> stacked_hidpi = {monitor(0, 0, 3840, 2160, 2.0), monitor(0, 2160, 3840, 2160, 2.0)};
  struct Case {
    const char* what;
    const std::vector<MonitorFacts>& monitors;
    IconRect icon;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"the right monitor's top-right corner", side_by_side, {4400, 0, 24, 24}, {3752, 24}},
      {"the right monitor's lower left: above, off its left edge", side_by_side, {1930, 1400, 20, 20}, {1920, 720}},
      {"the primary's top-right corner", side_by_side, {1880, 0, 24, 24}, {1192, 24}},
      {"a panel at the top of the lower monitor: below it", stacked, {1800, 1080, 20, 20}, {1192, 1100}},
      {"a panel at the bottom of the lower monitor: above it", stacked, {1800, 2140, 20, 20}, {1192, 1460}},
      {"a logical point on the lower monitor", stacked_hidpi, {1900, 1085, 10, 10, true}, {2384, 2190}},
      {"a point in no monitor: the nearest", side_by_side, {1990, 1500, 0, 0}, {1920, 760}},
      {"no monitors: no clamping", {}, {5000, 0, 40, 20}, {4660, 20}},
  };
  for (const auto& c : cases) {
    const MonitorFacts m = monitor_of_icon(c.icon, c.monitors);
    const double s = m.scale;
    EXPECT_EQ(tray_window_position(c.icon, m, 720 * s, 680 * s), c.want) << c.what;
  }
}

// A panel's click on X11 is in the screen's pixels, at any scale: the window opens under it, not
// under the point twice as far.
TEST(TrayWindowPlacement, APanelsClickIsInScreenPixelsOnX11AndInPointsElsewhere) {
  auto monitor = [](double y) {
    MonitorFacts m{2.0, 3840, 2160};
    m.y = y;
    return m;
  };
  const std::vector<MonitorFacts> stacked = {monitor(0), monitor(2160)};
  struct Case {
    const char* what;
    IconRect icon;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"X11 at 200%: the point as said", panel_click_icon(2000, 20, true), {1280, 20}},
      {"X11 at 200%, a panel on the lower monitor", panel_click_icon(2000, 2180, true), {1280, 2180}},
      {"points elsewhere: scaled", panel_click_icon(1000, 10, false), {1280, 20}},
  };
  for (const auto& c : cases) {
    const MonitorFacts m = monitor_of_icon(c.icon, stacked);
    EXPECT_EQ(tray_window_position(c.icon, m, 720 * m.scale, 680 * m.scale), c.want) << c.what;
  }
}

}  // namespace
}  // namespace pellakin::desktop

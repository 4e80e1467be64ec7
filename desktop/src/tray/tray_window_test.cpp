#include "desktop/src/tray/tray_window.hpp"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(tray_window_position(c.icon, c.monitor, c.w, c.h), c.want) << c.what;
}

}  // namespace
}  // namespace pellakin::desktop

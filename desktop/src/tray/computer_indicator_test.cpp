#include "desktop/src/tray/computer_indicator.hpp"

#include <gtest/gtest.h>

namespace pellakin::desktop {
namespace {

TEST(ComputerTrayLine, NamesAreTidiedAndCutPast24Characters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Dev", "Dev"},
      {"   ", "An assistant"},
      {"", "An assistant"},
      {" Dev \t helper ", "Dev helper"},
      {std::string(24, 'a'), std::string(24, 'a')},
      {"Abcdefghijklmnopqrstuvwxyz0123", "Abcdefghijklmnopqrstuvw\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u2026"},
  };
  for (const auto& [agent, shown] : cases)
    EXPECT_EQ(computer_tray_line(agent), "\u25cf " + shown + " is using this computer") << agent;
}

TEST(IndicatorPosition, CentredAtTheTopOfThePrimaryMonitorInPhysicalPixels) {
  MonitorFacts plain;
  plain.width = 1280;
  plain.height = 900;
  EXPECT_EQ(indicator_position(plain), (std::pair{470, 8}));
  MonitorFacts doubled = plain;
  doubled.scale = 2;
  doubled.width = 2560;
  doubled.x = 1920;
  doubled.y = 100;
  // 340 points are 680 pixels; 8 points below the top are 16 pixels.
  EXPECT_EQ(indicator_position(doubled), (std::pair{1920 + 940, 116}));
  EXPECT_EQ(indicator_position(MonitorFacts{}), std::nullopt);
  MonitorFacts broken = plain;
  broken.scale = 0;
  EXPECT_EQ(indicator_position(broken), std::nullopt);
}

}  // namespace
}  // namespace pellakin::desktop

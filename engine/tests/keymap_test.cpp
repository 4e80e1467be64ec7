// `pellakin keymap`: the current keyboard layout, read from a real X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/testing/virtual_display.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

}  // namespace

TEST(Keymap, PrintsWhatEachKeyOfTheDisplaysLayoutTypes) {
  VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  auto r = run_engine({"keymap", "ignored", "--args"}, {{"DISPLAY", x.display()}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A US layout by Mac key code: a, s, d, f, h, g, z, ...; no line for space, return or tab.
  EXPECT_TRUE(r.out.starts_with("0\ta\n1\ts\n2\td\n3\tf\n4\th\n5\tg\n6\tz\n")) << r.out;
  for (const char* code : {"36\t", "48\t", "49\t"}) EXPECT_EQ(r.out.find(std::string("\n") + code), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n"));
}

TEST(Keymap, WithoutAReadableLayoutNoLinesCodeOneAndWhy) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "pellakin keymap: there is no display to read the keyboard layout from\n"},
      {"", "pellakin keymap: there is no display to read the keyboard layout from\n"},
      {":4242", "pellakin keymap: the display cannot be reached\n"},
  };
  for (const auto& [display, why] : cases) {
    auto r = run_engine({"keymap"}, {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(r.code, 1) << display.value_or("(unset)");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, why) << display.value_or("(unset)");
  }
}

}  // namespace pellakin::e2e

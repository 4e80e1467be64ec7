#include "engine/src/platform/keymap.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pellakin::platform {
namespace {
bool has_line(const std::string& lines, const std::string& line) {
  return lines.starts_with(line + "\n") || lines.find("\n" + line + "\n") != std::string::npos;
}
bool has_code(const std::string& lines, int code) {
  std::string prefix = std::to_string(code) + "\t";
  return lines.starts_with(prefix) || lines.find("\n" + prefix) != std::string::npos;
}
}  // namespace

TEST(Keymap, UsLayoutLinesByMacKeyCode) {
  auto us = platform::named_keyboard_layout("us");
  ASSERT_TRUE(us) << us.error();
  std::string lines = keymap_lines(*us);
  EXPECT_TRUE(lines.starts_with("0\ta\n1\ts\n2\td\n")) << lines;
  for (auto line : {"6\tz", "12\tq", "18\t1", "27\t-", "41\t;", "42\t\\", "50\t`", "83\t1"}) {
    EXPECT_TRUE(has_line(lines, line)) << line;
  }
  // Return, tab, space, delete and escape type nothing printable.
  for (int code : {0x24, 0x30, 0x31, 0x33, 0x35, 0x7F}) EXPECT_FALSE(has_code(lines, code)) << code;
}

TEST(Keymap, OtherLayoutsAndDeadKeys) {
  auto de = platform::named_keyboard_layout("de");
  ASSERT_TRUE(de) << de.error();
  std::string lines = keymap_lines(*de);
  EXPECT_TRUE(has_line(lines, "16\tz"));  // the Y key types z
  EXPECT_TRUE(has_line(lines, "6\ty"));
  EXPECT_TRUE(has_line(lines, "41\t\xc3\xb6"));  // ö
  EXPECT_TRUE(has_line(lines, "10\t<"));
  // The acute accent and the circumflex are dead keys on the German layout.
  EXPECT_FALSE(has_code(lines, 0x18));
  EXPECT_FALSE(has_code(lines, 0x32));
  EXPECT_TRUE(de->translate(0x18)->dead);

  auto plain = platform::named_keyboard_layout("de", "nodeadkeys");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(has_line(keymap_lines(*plain), "24\t\xc2\xb4"));  // ´ typed at once
}

TEST(Keymap, OnlyOnTheMainThread) {
  int code = -1;
  std::thread([&] { code = print_keymap(); }).join();
  EXPECT_EQ(code, 1);
}

}  // namespace pellakin::platform

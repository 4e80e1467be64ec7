#include "engine/src/chat/thread_title.hpp"

#include <gtest/gtest.h>

#include "engine/src/rt/redact.hpp"

namespace pellakin::chat {
namespace {
using namespace std::literals;

TEST(ThreadTitles, CheckedAndAutomatic) {
  std::string emoji200;
  for (int i = 0; i < 200; ++i) emoji200 += "\xf0\x9f\x98\x80";
  EXPECT_EQ(check_thread_title("  Plan  "), "Plan");
  EXPECT_EQ(check_thread_title(emoji200), emoji200);
  EXPECT_EQ(check_thread_title(std::string(201, 't')).error(), "Thread title is too long");
  EXPECT_EQ(check_thread_title(" \t ").error(), "Thread title is required");
  for (const char* shown_raw : {"a\nb", "\x1b]0;x\x07", "a\x7f", "a\xc2\x9b" "31m", "a\xe2\x80\xa8" "b", "a\tb"})
    EXPECT_EQ(check_thread_title(shown_raw).error(), "Thread title must not contain control characters or line breaks")
        << shown_raw;
  EXPECT_EQ(check_thread_title(" \tPlan\n"), "Plan");
  rt::register_secrets(std::string("title-secret-1"));
  EXPECT_EQ(check_thread_title("about title-secret-1"), "about [REDACTED]");

  std::string line61 = std::string(58, 'x') + "   yz";  // 63 characters: cut at 59, spaces dropped
  EXPECT_EQ(title_from_text("\n \r\n" + line61 + "\nnext"), std::string(58, 'x') + "\xe2\x80\xa6");
  EXPECT_EQ(title_from_text(std::string(80, 'w')), std::string(59, 'w') + "\xe2\x80\xa6");
  EXPECT_EQ(title_from_text(std::string(60, 'q')), std::string(60, 'q'));
  EXPECT_EQ(title_from_text("  \n\t\n"), std::nullopt);
  EXPECT_EQ(title_from_text("  first line  \r\nsecond"), "first line");
  EXPECT_EQ(title_from_text("\x1b[31mred\x1b[0m\tand\xe2\x80\xa8more\x00"sv), "[31mred [0m and more");
}

}  // namespace
}  // namespace pellakin::chat

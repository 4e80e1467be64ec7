#include <gtest/gtest.h>

#include <string>

#include "desktop/src/time/store/title_hash.hpp"

namespace pellakin::desktop::time {
namespace {

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(TitleHash, TwoLanesOverTheBytes) {
  EXPECT_EQ(hex_of(title_hash("abc")), "4b57410519a21fe70d11175242a54a32");
  EXPECT_EQ(title_hash("abc").size(), 16u);
  EXPECT_NE(title_hash("abd"), title_hash("abc"));
}

}  // namespace
}  // namespace pellakin::desktop::time

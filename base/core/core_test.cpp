#include <gtest/gtest.h>

#include <set>

#include "base/core/clock.hpp"
#include "base/core/hex.hpp"
#include "base/core/random.hpp"

namespace pellakin {

TEST(Random, UuidV4HasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u[8], '-');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(uuid_v4_simple().size(), 32u);
  EXPECT_EQ(random_hex(5).size(), 10u);
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  EXPECT_EQ(hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Clock, PinnedClockForTests) {
  int64_t real = now_unix_ms();
  EXPECT_GT(real, 1'600'000'000'000);
  set_test_clock_ms(42);
  EXPECT_EQ(now_unix_ms(), 42);
  set_test_clock_ms(0);
  EXPECT_GE(now_unix_ms(), real);
}

}  // namespace pellakin

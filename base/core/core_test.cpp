#include <gtest/gtest.h>

#include <limits>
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
  EXPECT_EQ(hex_lower(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Hex, PercentEncodesEveryReservedByte) {
  struct {
    std::string in, out;
  } cases[] = {
      {"report (final).pdf", "report%20%28final%29.pdf"},
      {"\xc3\xa9", "%C3%A9"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"a/b", "a%2Fb"},
      {"", ""},
      {std::string("\x00\x7f\xff%+", 5), "%00%7F%FF%25%2B"},
  };
  for (auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
}

TEST(Clock, WholeMillisecondsSaturating) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  struct {
    int64_t s, ns, ms;
  } cases[] = {
      {1'700'000'000, 999'999'999, 1'700'000'000'999},  // dropped, never rounded up
      {0, 0, 0},
      {-1, 999'999'999, 0},                           // before 1970
      {max / 1000, 807'000'000, max},                 // exactly the largest value
      {max / 1000, 808'000'000, max},                 // one past it
      {max / 1000 + 1, 0, max},
      {max, 999'999'999, max},
  };
  for (auto& c : cases) EXPECT_EQ(unix_ms_from(c.s, c.ns), c.ms) << c.s << "." << c.ns;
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

#include "base/crypto/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellakin::crypto {
namespace {

std::string bytes_upto(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The rounds are shared by every variant, so the published SipHash-2-4 vectors (key 00..0f,
// message 00..n-1) check the rounds, the tail and the length byte.
TEST(SipHash, MatchesTheReferenceVectorsOfTwoFour) {
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    int n;
    uint64_t want;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const auto& c : cases) {
    SipHasher<2, 4> h(k0, k1);
    h.write(bytes_upto(c.n));
    EXPECT_EQ(h.finish(), c.want) << c.n;
  }
}

TEST(SipHash, PiecesHashLikeTheWholeAndStringsAreDelimited) {
  auto siphash13 = [](std::string_view bytes) {
    SipHash13 h;
    h.write(bytes);
    return h.finish();
  };
  SipHash13 pieces;
  pieces.write("hello, ");
  pieces.write("world and more than eight bytes");
  EXPECT_EQ(pieces.finish(), siphash13("hello, world and more than eight bytes"));
  EXPECT_NE(siphash13("a"), siphash13("b"));

  SipHash13 a, b;
  a.write_str("ab");
  a.write_str("c");
  b.write_str("a");
  b.write_str("bc");
  EXPECT_NE(a.finish(), b.finish());
}

}  // namespace
}  // namespace pellakin::crypto

#include <gtest/gtest.h>

#include <string>

#include "base/core/hex.hpp"
#include "base/crypto/base64.hpp"
#include "base/crypto/compare.hpp"
#include "base/crypto/hmac.hpp"
#include "base/crypto/sha1.hpp"
#include "base/crypto/sha256.hpp"

namespace pellakin::crypto {
namespace {

std::string hex(const Digest& d) { return hex_lower(digest_bytes(d)); }
std::string bytes(std::string_view hex_digits) { return *hex_decode(hex_digits); }

TEST(Sha256, StandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha1, StandardVectors) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // git's id of the empty blob: the digest of "blob 0" and a NUL byte.
  EXPECT_EQ(sha1_hex(std::string_view("blob 0\0", 7)), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  // Lengths around the padding boundary (55 fits one block, 56..63 need a second) and beyond.
  for (std::size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 200u}) {
    std::string text;
    for (std::size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + i % 26));
    Sha256 s = sha256_new();
    for (char c : text) sha256_update(s, std::string_view(&c, 1));
    sha256_update(s, "");
    EXPECT_EQ(hex(sha256_finish(std::move(s))), sha256_hex(text)) << len;
  }
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
  // Test case 5 is checked on its first 128 bits.
  EXPECT_EQ(hex(hmac_sha256(std::string(20, '\x0c'), "Test With Truncation")).substr(0, 32),
            "a3b6167473100ee06e0c796c2955552b");
}

TEST(Base64, LenientDecodeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TWE", "Ma"},            // padding optional
      {"TQ==", "M"},
      {"TQ", "M"},
      {"TR==", "M"},            // leftover bits not checked
      {"TW Fu\r\n", "Man"},     // ASCII white space skipped, trailing white space trimmed
      {"TW\tF\fu", "Man"},
      {"TWFu\xe2\x80\x83", "Man"},  // trailing Unicode white space trimmed
      {"+/+/", "\xfb\xff\xbf"},
      {"T", std::nullopt},      // a lone final symbol
      {"TWFuT", std::nullopt},
      {"TW=u", std::nullopt},   // "=" inside
      {"TQ===", std::nullopt},
      {"-_-_", std::nullopt},   // the URL alphabet is not this one
      {"TW\xe2\x80\x83" "Fu", std::nullopt},
      {"TWFu!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.out) << c.in;
}

TEST(Base64, EncodeRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len : {0u, 1u, 2u, 3u, 100u, 256u}) {
    std::string part = all.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << len;
  }
  EXPECT_EQ(base64_encode("Ma"), "TWE=");
}

TEST(ConstantTimeEq, ComparesWholeInputs) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("secret", "secret"));
  EXPECT_FALSE(constant_time_eq("secret", "secreT"));
  EXPECT_FALSE(constant_time_eq("secret", std::string("secret\0", 7)));  // a missing byte is not a zero byte
  EXPECT_FALSE(constant_time_eq(std::string("ab\0", 3), "ab"));
  EXPECT_FALSE(constant_time_eq("", "x"));
  EXPECT_FALSE(constant_time_eq("Xecret", "secret"));
  // A token's length: a difference in any of its eight-byte steps or in its tail, or a token cut short.
  const std::string token(43, 'k');
  EXPECT_TRUE(constant_time_eq(token, std::string(43, 'k')));
  for (std::size_t i = 0; i < token.size(); ++i) {
    std::string other = token;
    other[i] = static_cast<char>(other[i] ^ 0x01);
    EXPECT_FALSE(constant_time_eq(token, other)) << i;
  }
  EXPECT_FALSE(constant_time_eq(token, token.substr(0, 40)));
  EXPECT_FALSE(constant_time_eq(token.substr(0, 16), token));
}

TEST(TimestampIsFresh, WindowAndParsing) {
  const int64_t now = 1'700'000'000;
  struct Case {
    std::string text;
    bool fresh;
  } cases[] = {
      {"1700000000", true},  {" 1700000300 ", true}, {"1699999700", true}, {"+1700000000", true},
      {"1700000301", false}, {"1699999699", false},  {"", false},          {"+", false},
      {"17e8", false},       {"1700000000.0", false}, {"99999999999999999999", false},
      {"-9223372036854775808", false},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_is_fresh(c.text, now), c.fresh) << c.text;
  EXPECT_TRUE(timestamp_is_fresh("-5", 0));
  EXPECT_TRUE(timestamp_is_fresh("9223372036854775807", INT64_MAX));
}

}  // namespace
}  // namespace pellakin::crypto

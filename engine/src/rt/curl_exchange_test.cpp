#include "engine/src/rt/curl_exchange.hpp"

#include <gtest/gtest.h>

namespace pellakin::rt {
namespace {

TEST(SplitHttpHead, FindsTheFinalHead) {
  struct Case {
    std::string bytes;
    std::optional<uint16_t> status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 200, "body"},
      {"HTTP/1.1 200 Connection established\r\n\r\nHTTP/2 404\r\n\r\nx", 404, "x"},
      {"HTTP/1.1 100 Continue\r\n\r\nab", std::nullopt, ""},
      {"HTTP/2 204\r\n\r\n", 204, ""},
      {"HTTP/2\t \t+201 Created\r\n\r\n", 201, ""},
      {"HTTP/1.1 abc\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1 65536\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1 200\r\n\r\nkeep\r\n\r\nall", 200, "keep\r\n\r\nall"},
      {"HTTP/1.1 200 OK\r\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto split = split_http_head(c.bytes);
    ASSERT_EQ(split.has_value(), c.status.has_value()) << c.bytes;
    if (!split) continue;
    EXPECT_EQ(split->status, *c.status) << c.bytes;
    EXPECT_EQ(split->rest, c.body) << c.bytes;
  }
  auto invalid = split_http_head("HTTP/1.1 200 \xff\r\n\r\n");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->head, "HTTP/1.1 200 \xEF\xBF\xBD");
}

TEST(CurlReplyText, HeadersRedactionAndCuts) {
  std::string head = "HTTP/1.1 429 Too Many\r\nX-Other: 1\r\nretry-after:  30 \r\nRetry-After: 99";
  EXPECT_EQ(header_value(head, "Retry-After"), "30");
  EXPECT_EQ(header_value(head, "HTTP/1.1 429 Too Many"), std::nullopt);
  EXPECT_EQ(header_value(head, "missing"), std::nullopt);
  EXPECT_EQ(redact_with_key("abc and abc", "abc"), "abc and abc");
  EXPECT_EQ(redact_with_key("abcd and abcd", "abcd"), "[REDACTED] and [REDACTED]");
  EXPECT_EQ(truncate_text("a\xC3\xA9", 2), "a");
  EXPECT_EQ(truncate_text("a\xC3\xA9", 3), "a\xC3\xA9");
}

}  // namespace
}  // namespace pellakin::rt

#include "base/http/head.hpp"

#include <gtest/gtest.h>

#include "base/http/reply.hpp"

namespace pellakin::http {
namespace {

struct HeadCase {
  const char* name;
  std::string head;
  int status;  // 0: accepted
};

TEST(HeadParse, AcceptsAndRefusesAsTheRulesSay) {
  const std::string nul(1, '\0');
  const HeadCase cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: a", 0},
      {"http10", "GET /x HTTP/1.0", 0},
      {"two accept headers", "GET / HTTP/1.1\r\nAccept: a\r\nAccept: b", 0},
      {"empty value", "GET / HTTP/1.1\r\nX-Empty:", 0},
      {"two spaces", "GET  / HTTP/1.1", 400},
      {"trailing space", "GET / HTTP/1.1 ", 400},
      {"lower-case method", "get / HTTP/1.1", 400},
      {"method with digit", "G3T / HTTP/1.1", 400},
      {"missing version", "GET /", 400},
      {"http2", "GET / HTTP/2.0", 505},
      {"lower-case version", "GET / http/1.1", 505},
      {"version before method", "get / HTTP/3", 505},
      {"asterisk target", "OPTIONS * HTTP/1.1", 400},
      {"absolute target", "GET http://a/ HTTP/1.1", 400},
      {"folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n 2", 400},
      {"folded with tab", "GET / HTTP/1.1\r\nX-A: 1\r\n\t2", 400},
      {"no colon", "GET / HTTP/1.1\r\nNoColon", 400},
      {"empty name", "GET / HTTP/1.1\r\n: v", 400},
      {"space in name", "GET / HTTP/1.1\r\nX A: v", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a", 400},
      {"two lengths that agree", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1", 400},
      {"two authorizations", "GET / HTTP/1.1\r\nAuthorization: a\r\nAuthorization: b", 400},
      {"transfer-encoding identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity", 501},
      {"malformed beats chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nbad", 400},
      {"lone LF in a value", "GET / HTTP/1.1\r\nX-A: 1\nX-B: 2", 400},
      {"lone CR in a value", "GET / HTTP/1.1\r\nX-A: 1\rX-B: 2", 400},
      {"NUL in a value", "GET / HTTP/1.1\r\nX-A: 1" + nul + "2", 400},
      {"LF in the target", "GET /a\nb HTTP/1.1", 400},
      {"CR ending the head", "GET / HTTP/1.1\r", 400},
      {"CR before CR LF", "GET / HTTP/1.1\r\r\nHost: a", 400},
      {"empty last line", "GET / HTTP/1.1\r\nHost: a\r\n", 400},
      {"lone LF beats the version", "GET / HTTP/2.0\r\nX-A: 1\n2", 400},
      {"not UTF-8", "GET /\xff HTTP/1.1", 400},
      {"empty head", "", 400},
  };
  for (const auto& c : cases) {
    auto r = parse_head(c.head);
    if (c.status == 0) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().status, c.status) << c.name;
    }
  }
}

// The strict rules of a listener that only scripts talk to.
constexpr std::string_view strict_singles[] = {"host", "content-length", "authorization", "origin"};
const HeadRules strict_rules{.http11_only = true,
                             .token_methods = true,
                             .strict_fields = true,
                             .single_headers = strict_singles,
                             .transfer_encoding_status = 400,
                             .limit_counts_terminator = true};

TEST(HeadParse, StrictRulesRefuseWhatTheWebDefaultsLetThrough) {
  const std::string del(1, '\x7f');
  const HeadCase cases[] = {
      {"lower-case method is a token", "get / HTTP/1.1", 0},
      {"method with token marks", "M-1!~ / HTTP/1.1", 0},
      {"tab inside a value", "GET / HTTP/1.1\r\nX-A: a\tb", 0},
      {"two origins", "GET / HTTP/1.1\r\nOrigin: a\r\norigin: b", 400},
      {"http10", "GET / HTTP/1.0", 400},
      {"http2 is a bad request", "GET / HTTP/2.0", 400},
      {"method with a comma", "GE,T / HTTP/1.1", 400},
      {"tab in the request line", "GET\t/ HTTP/1.1", 400},
      {"DEL in the target", "GET /a" + del + " HTTP/1.1", 400},
      {"byte 0x01 in a value", "GET / HTTP/1.1\r\nX-A: a\x01", 400},
      {"DEL in a value", "GET / HTTP/1.1\r\nX-A: a" + del, 400},
      {"C1 control in a value", "GET / HTTP/1.1\r\nX-A: a\xc2\x85", 400},
      {"name that is no token", "GET / HTTP/1.1\r\nX(A): v", 400},
      {"transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked", 400},
  };
  for (const auto& c : cases) {
    auto r = parse_head(c.head, strict_rules);
    if (c.status == 0) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().status, c.status) << c.name;
    }
  }
  auto te = parse_head("POST / HTTP/1.1\r\nTransfer-Encoding: x", strict_rules);
  ASSERT_FALSE(te.has_value());
  EXPECT_EQ(te.error().fault, HeadFault::chunked);
  // Values lose Unicode white space at both ends (here a no-break space), not only ASCII.
  auto nbsp = parse_head("GET / HTTP/1.1\r\nX-A: \xc2\xa0v\xc2\xa0", strict_rules);
  ASSERT_TRUE(nbsp.has_value());
  EXPECT_EQ(*nbsp->header("x-a"), "v");
  // The web defaults still take two origins.
  EXPECT_TRUE(parse_head("GET / HTTP/1.1\r\nOrigin: a\r\norigin: b").has_value());
}

TEST(HeadParse, KeepsFieldsInTheirNormalForm) {
  auto r = parse_head("POST /rpc?x=1#f HTTP/1.0\r\nHOST:  LocalHost:9000 \r\nX-A: 1\r\nx-a:\t2\t");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/rpc?x=1#f");
  EXPECT_EQ(r->path, "/rpc");
  EXPECT_TRUE(r->http10);
  ASSERT_EQ(r->headers.size(), 3u);
  EXPECT_EQ(r->headers[0].name, "host");
  EXPECT_EQ(r->headers[0].value, "LocalHost:9000");  // values keep their case
  EXPECT_EQ(r->headers[1].value, "1");
  EXPECT_EQ(r->headers[2].name, "x-a");
  EXPECT_EQ(r->headers[2].value, "2");
  ASSERT_NE(r->header("x-a"), nullptr);
  EXPECT_EQ(*r->header("x-a"), "1");
  EXPECT_EQ(r->header("missing"), nullptr);

  auto hash_first = parse_head("GET /a#b?c HTTP/1.1");
  ASSERT_TRUE(hash_first.has_value());
  EXPECT_EQ(hash_first->path, "/a");
}

TEST(HeadEnd, FindsTheTerminatorAndCountsTheLimitInHeadBytes) {
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nrest"), 14u);
  EXPECT_EQ(find_head_end("\r\n\r"), std::string::npos);
  // A search resumed three bytes before the old end ("ab\r\n\r" had been scanned) still finds a
  // terminator that began before it.
  EXPECT_EQ(find_head_end("ab\r\n\r\n", 5 - 3), 2u);
  // 16,384 head bytes plus three of the terminator may still complete a valid head.
  EXPECT_FALSE(head_cannot_fit(max_head_bytes + 3));
  EXPECT_TRUE(head_cannot_fit(max_head_bytes + 4));
  EXPECT_TRUE(head_end_fits(max_head_bytes));
  EXPECT_FALSE(head_end_fits(max_head_bytes + 1));
  // Counted with its blank line, a head of exactly the limit fits and a buffer of the limit
  // without one cannot become a head.
  EXPECT_TRUE(head_end_fits(max_head_bytes - 4, max_head_bytes, strict_rules));
  EXPECT_FALSE(head_end_fits(max_head_bytes - 3, max_head_bytes, strict_rules));
  EXPECT_FALSE(head_cannot_fit(max_head_bytes - 1, max_head_bytes, strict_rules));
  EXPECT_TRUE(head_cannot_fit(max_head_bytes, max_head_bytes, strict_rules));
}

TEST(ContentLength, DigitsOnlyAndWithin64Bits) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  EXPECT_EQ(parse_content_length("007"), 7u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+1", "-1", "1 2", " 1", "0x10", "18446744073709551616", "1.0"}) {
    EXPECT_FALSE(parse_content_length(bad).has_value()) << bad;
  }
}

TEST(ReplyWriter, WritesTheFixedHeadersAndFramesTheBody) {
  Reply r{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "hello"};
  EXPECT_EQ(serialize_reply(r, {.close = false}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello");
  // HEAD keeps the length of the body it leaves out; an origin adds the cross-origin lines.
  EXPECT_EQ(serialize_reply(r, {.close = true, .head_request = true, .origin = "http://a.example"}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "Access-Control-Allow-Origin: http://a.example\r\n"
            "Access-Control-Expose-Headers: Content-Disposition\r\nVary: Origin\r\n"
            "Connection: close\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(std::string("X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n").size(), 63u);
}

TEST(ReplyWriter, NoHeaderValueCanStartALineOfItsOwn) {
  Reply r{.status = 299, .headers = {{"X-A", "a\r\nSet-Cookie: x"}}};
  std::string wire = serialize_reply(r, {.origin = "http://o\r\nX: y"});
  EXPECT_EQ(wire.find("\r\nSet-Cookie"), std::string::npos);
  EXPECT_EQ(wire.find("\r\nX: y"), std::string::npos);
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 299 Unknown\r\nX-A: aSet-Cookie: x\r\n"));
}

TEST(ReplyWriter, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(reason_phrase(505), "HTTP Version Not Supported");
  EXPECT_EQ(reason_phrase(418), "Unknown");
}

}  // namespace
}  // namespace pellakin::http

#include "base/http/head.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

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

// An all-ASCII head skips the UTF-8 walk and checks its values byte by byte: the same head with
// one more header outside ASCII goes the other way, and must be read alike.
std::string with_utf8_header(const std::string& head) {
  std::size_t first = head.find("\r\n");
  std::string pad = "\r\nX-Pad: caf\xc3\xa9";
  return first == std::string::npos ? head + pad : head.substr(0, first) + pad + head.substr(first);
}

void expect_same_reading(const std::string& head, const HeadRules& rules, const char* label) {
  auto ascii = parse_head(head, rules);
  auto full = parse_head(with_utf8_header(head), rules);
  ASSERT_EQ(ascii.has_value(), full.has_value()) << label;
  if (!ascii) {
    EXPECT_EQ(ascii.error().status, full.error().status) << label;
    EXPECT_EQ(ascii.error().fault, full.error().fault) << label;
    return;
  }
  EXPECT_EQ(ascii->method, full->method) << label;
  EXPECT_EQ(ascii->target, full->target) << label;
  EXPECT_EQ(ascii->path, full->path) << label;
  EXPECT_EQ(ascii->http10, full->http10) << label;
  ASSERT_EQ(full->headers.size(), ascii->headers.size() + 1) << label;
  EXPECT_EQ(full->headers[0].name, "x-pad") << label;
  for (std::size_t i = 0; i < ascii->headers.size(); ++i) {
    EXPECT_EQ(ascii->headers[i].name, full->headers[i + 1].name) << label;
    EXPECT_EQ(ascii->headers[i].value, full->headers[i + 1].value) << label;
  }
}

TEST(HeadParse, AsciiHeadsAreReadAsTheFullPathReadsThem) {
  const std::string nul(1, '\0');
  const std::string del(1, '\x7f');
  std::vector<std::pair<std::string, int>> cases = {
      {"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Authorization: Bearer 0123456789abcdef0123456789abcdef01234567\r\nContent-Length: 15", 0},
      {"GET /?q=1 HTTP/1.0\r\nX-Mixed-Case:  \v a b \f\t", 0},
      {"GET / HTTP/1.1\r\nX-A: caf\xc3\xa9", 0},
      {"GET / HTTP/1.1\r\nX-A: \xff", 400},
      {"GET / HTTP/1.1\r\nX-A: a\tb", 0},
      {"GET / HTTP/1.1\r\nX-A: a\x01", 0},
      {"GET / HTTP/1.1\r\nX-A: a" + del, 0},
      {"GET / HTTP/1.1\r\nX-A: 1\rX-B: 2", 400},
      {"GET / HTTP/1.1\r\nX-A: 1\nX-B: 2", 400},
      {"GET / HTTP/1.1\r\nX-A: 1" + nul, 400},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n 2", 400},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n", 400},
      {"GET / HTTP/1.1\r\nX(A): 1", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: a\r\nHost: b", 400},
      {"GET / HTTP/2.0\r\nX-A: 1" + nul, 400},
      {"GET / HTTP/2.0\r\nNoColon", 505},
      {"GET / HTTP/1.1 \r\nHost: a", 400},
      {"GET /a" + del + " HTTP/1.1", 0},
  };
  // A break at every offset of the eight-byte words the head is searched in.
  for (std::size_t n = 0; n <= 17; ++n) {
    std::string run(n, 'a');
    cases.push_back({"GET / HTTP/1.1\r\nX-A: " + run + "\r\nX-B: b", 0});
    cases.push_back({"GET / HTTP/1.1\r\nX-A: " + run + "\rb", 400});
    cases.push_back({"GET / HTTP/1.1\r\nX-A: " + run + "\nb", 400});
    cases.push_back({"GET / HTTP/1.1\r\nX-A: " + run + nul + "b", 400});
    cases.push_back({"GET / HTTP/1.1\r\nX-A: " + run + "\r", 400});
    cases.push_back({"GET / HTTP/1.1\r\nX-A: " + run + "\t\rb", 400});
    cases.push_back({"GET / HTTP/1.1\r\nX-A: " + run + "\t\nb", 400});
    cases.push_back({"GET / HTTP/1.1\r\nX-A: " + run + "\xff", 400});
    cases.push_back({"GET / HTTP/1.1\r\nX-A: " + run + "\xc3\xa9", 0});
  }
  for (const auto& [head, status] : cases) {
    auto r = parse_head(head);
    EXPECT_EQ(r ? 0 : r.error().status, status) << head;
    expect_same_reading(head, {}, head.c_str());
    expect_same_reading(head, strict_rules, head.c_str());
  }
  auto r = parse_head(cases[0].first);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->headers.size(), 4u);
  EXPECT_EQ(r->headers[1].name, "content-type");
  EXPECT_EQ(r->headers[2].value, "Bearer 0123456789abcdef0123456789abcdef01234567");
  auto spaced = parse_head(cases[1].first);
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->headers[0].name, "x-mixed-case");
  EXPECT_EQ(spaced->headers[0].value, "a b");
}

// Names are searched and lowered eight bytes at a time, the last word overlapping the one before:
// every length and every place of a blank or colon within the words must read as byte by byte.
TEST(HeadParse, NamesOfEveryLengthAreLoweredAndCheckedAlike) {
  // Around the letters' edges.
  const std::string pattern = "A@Z[a`z{-0";
  for (std::size_t n = 1; n <= 20; ++n) {
    std::string name, lowered;
    for (std::size_t i = 0; i < n; ++i) {
      char c = pattern[i % pattern.size()];
      name += c;
      lowered += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    auto r = parse_head("GET / HTTP/1.1\r\n" + name + ": v\r\nHost: a");
    ASSERT_TRUE(r.has_value()) << n;
    ASSERT_EQ(r->headers.size(), 2u) << n;
    EXPECT_EQ(r->headers[0].name, lowered) << n;
    EXPECT_EQ(r->headers[0].value, "v") << n;
    ASSERT_NE(r->header(lowered), nullptr) << n;
    // Any blank in the name, at any offset, is refused.
    for (std::size_t at = 0; at < n; ++at) {
      for (char blank : {' ', '\t'}) {
        std::string spaced = name;
        spaced[at] = blank;
        EXPECT_FALSE(parse_head("GET / HTTP/1.1\r\n" + spaced + ": v").has_value()) << n << " " << at;
      }
    }
    // A line of the name alone has no colon.
    EXPECT_FALSE(parse_head("GET / HTTP/1.1\r\nHost: a\r\n" + name).has_value()) << n;
  }
  // Bytes outside ASCII whose low seven bits are capitals (U+0680, U+00C9) stay as they are.
  for (std::string name : {"\xda\x80\xc3\x89", "\xda\x80\xc3\x89\xda\x80\xc3\x89", "X\xda\x80\xc3\x89\xda\x80\xc3\x89Y"}) {
    auto r = parse_head("GET / HTTP/1.1\r\n" + name + ": v");
    ASSERT_TRUE(r.has_value()) << name;
    std::string lowered = name;
    if (lowered.front() == 'X') lowered.front() = 'x', lowered.back() = 'y';
    EXPECT_EQ(r->headers[0].name, lowered);
  }
  // A name that differs from a looked-up one only in its last or first word is another header.
  auto r = parse_head("GET / HTTP/1.1\r\nContent-Lengthy: 1\r\nXontent-Length: 2");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header("content-length"), nullptr);
  EXPECT_EQ(*r->header("xontent-length"), "2");
}

TEST(HeadParse, LongHeadsAndLongSingleListsAreReadAlike) {
  // Past the line ends the first walk keeps, and past the single headers it marks in a word.
  std::string head = "GET / HTTP/1.1";
  for (int i = 0; i < 40; ++i) head += "\r\nX-" + std::to_string(i) + ": " + std::to_string(i * 7);
  auto r = parse_head(head + "\r\nHost: a");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->headers.size(), 41u);
  EXPECT_EQ(*r->header("x-39"), "273");
  EXPECT_EQ(*r->header("host"), "a");
  EXPECT_FALSE(parse_head(head + "\r\nHost: a\r\nhost: b").has_value());
  EXPECT_FALSE(parse_head(head + "\r\nHost: a\r\nX: 1\rhost: b").has_value());

  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) names.push_back("x-" + std::to_string(i));
  std::vector<std::string_view> singles(names.begin(), names.end());
  const HeadRules many{.single_headers = singles};
  EXPECT_TRUE(parse_head(head, many).has_value());
  EXPECT_FALSE(parse_head(head + "\r\nX-3: again", many).has_value());
  EXPECT_FALSE(parse_head(head + "\r\nX-39: again", many).has_value());
  EXPECT_TRUE(parse_head(head + "\r\nX-40: first", many).has_value());
  std::string late = "GET / HTTP/1.1\r\nX-69: a\r\nX-68: b";
  EXPECT_TRUE(parse_head(late, many).has_value());
  EXPECT_FALSE(parse_head(late + "\r\nX-69: c", many).has_value());
}

TEST(HeadParse, AHeadParsedAgainInPlaceHoldsOnlyTheNewRequest) {
  RequestHead head;
  ASSERT_TRUE(parse_head_into("POST /rpc?a HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer long-enough-to-leave-sso\r\n"
                              "X-One: 1\r\nX-Two: 2",
                              head));
  ASSERT_TRUE(parse_head_into("GET /b HTTP/1.0\r\nAccept: x", head));
  auto fresh = parse_head("GET /b HTTP/1.0\r\nAccept: x");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(head.method, fresh->method);
  EXPECT_EQ(head.target, fresh->target);
  EXPECT_EQ(head.path, "/b");
  EXPECT_TRUE(head.http10);
  ASSERT_EQ(head.headers.size(), 1u);
  EXPECT_EQ(head.headers[0].name, "accept");
  EXPECT_EQ(head.headers[0].value, "x");
  EXPECT_EQ(head.header("authorization"), nullptr);
  // A head without headers leaves none of the last one's.
  ASSERT_TRUE(parse_head_into("GET / HTTP/1.1", head));
  EXPECT_TRUE(head.headers.empty());
  EXPECT_FALSE(head.http10);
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

// What a connection sends for a reply: its head, then its body (none for HEAD).
std::string wire_of(const Reply& reply, const ReplyFacts& facts) {
  std::string out;
  append_wire_head(out, reply, facts);
  if (!facts.head_request) out += reply.body;
  return out;
}

TEST(ReplyWriter, WritesTheFixedHeadersAndFramesTheBody) {
  Reply r{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "hello"};
  EXPECT_EQ(wire_of(r, {.close = false}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello");
  // HEAD keeps the length of the body it leaves out; an origin adds the cross-origin lines.
  EXPECT_EQ(wire_of(r, {.close = true, .head_request = true, .origin = "http://a.example"}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "Access-Control-Allow-Origin: http://a.example\r\n"
            "Access-Control-Expose-Headers: Content-Disposition\r\nVary: Origin\r\n"
            "Connection: close\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(std::string("X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n").size(), 63u);
}

TEST(ReplyWriter, NoHeaderValueCanStartALineOfItsOwn) {
  Reply r{.status = 299, .headers = {{"X-A", "a\r\nSet-Cookie: x"}}};
  std::string wire = wire_of(r, {.origin = "http://o\r\nX: y"});
  EXPECT_EQ(wire.find("\r\nSet-Cookie"), std::string::npos);
  EXPECT_EQ(wire.find("\r\nX: y"), std::string::npos);
  EXPECT_EQ(wire,
            "HTTP/1.1 299 Unknown\r\nX-A: aSet-Cookie: x\r\n"
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "Access-Control-Allow-Origin: http://oX: y\r\n"
            "Access-Control-Expose-Headers: Content-Disposition\r\nVary: Origin\r\n"
            "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n");
}

// Names and values are tested and copied a word or two at a time: every length, with a break at
// either end or inside, comes out cleaned exactly as byte by byte.
TEST(ReplyWriter, CleansValuesOfEveryLength) {
  for (std::size_t n = 1; n <= 20; ++n) {
    for (std::size_t at : {std::size_t(0), n / 2, n - 1, n}) {
      for (char bad : {'\r', '\n', '\0', '\t'}) {
        std::string value;
        for (std::size_t i = 0; i < n; ++i) value += static_cast<char>('a' + i);
        if (at < n) value[at] = bad;
        std::string clean;
        for (char c : value) {
          if (c != '\r' && c != '\n' && c != '\0') clean += c;
        }
        Reply r{.status = 200, .headers = {{value, value}}};
        EXPECT_EQ(wire_of(r, {.origin = value}),
                  "HTTP/1.1 200 OK\r\n" + clean + ": " + clean +
                      "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                      "Access-Control-Allow-Origin: " + clean +
                      "\r\nAccess-Control-Expose-Headers: Content-Disposition\r\nVary: Origin\r\n"
                      "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n")
            << n << " " << at;
      }
    }
  }
  // A status the server never sends keeps its digits.
  EXPECT_EQ(wire_of(Reply{.status = 1000}, {.close = true}),
            "HTTP/1.1 1000 Unknown\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(reply_head(99, {}, "", false).substr(0, 20), "HTTP/1.1 99 Unknown\r");
}

TEST(ReplyWriter, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(409), "Conflict");
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(reason_phrase(505), "HTTP Version Not Supported");
  EXPECT_EQ(reason_phrase(418), "Unknown");
}

}  // namespace
}  // namespace pellakin::http

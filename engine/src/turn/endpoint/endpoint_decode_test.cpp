#include "engine/src/turn/endpoint/endpoint_decode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"
#include "engine/src/turn/turn_reply.hpp"

namespace pellakin::turn {
namespace {

struct Decoded {
  std::string body;
  bool head_done = false;
  uint16_t status = 0;
  bool malformed = false;
};

// The same bytes fed whole and split at every position give the same result.
Decoded decode(std::string_view bytes, bool no_dechunk = false, std::size_t split = std::string_view::npos) {
  HttpResponseDecoder d;
  d.no_dechunk = no_dechunk;
  Decoded out;
  if (split == std::string_view::npos) {
    out.body = endpoint_response_read(d, bytes);
  } else {
    out.body = endpoint_response_read(d, bytes.substr(0, split));
    out.body += endpoint_response_read(d, bytes.substr(split));
  }
  out.head_done = d.head_done;
  out.status = d.status;
  out.malformed = d.malformed;
  return out;
}

TEST(ResponseDecoder, HeadsAndBodies) {
  struct Case {
    std::string name;
    std::string bytes;
    bool no_dechunk;
    uint16_t status;
    bool malformed;
    std::string body;
  } cases[] = {
      {"interim head skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n\r\nabc", false, 201, false, "abc"},
      {"proxy tunnel skipped", "HTTP/1.1 200 Connection established\r\n\r\nHTTP/2 403 \r\n\r\nno", false, 403, false, "no"},
      {"chunked after gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\ntrailer",
       false, 200, false, "abcde"},
      {"no dechunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, 200, false,
       "3\r\nabc\r\n0\r\n\r\n"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", false, 200, true, ""},
      {"http 1.0", "HTTP/1.0 200 OK\r\n\r\nx", false, 200, false, "x"},
      {"not http", "ICY 200 OK\r\n\r\nx", false, 0, true, ""},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, 0, true, ""},
      {"status too large", "HTTP/1.1 70000 OK\r\n\r\n", false, 0, true, ""},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      SCOPED_TRACE(c.name + " split at " + std::to_string(split));
      Decoded d = decode(c.bytes, c.no_dechunk, split);
      EXPECT_EQ(d.malformed, c.malformed);
      EXPECT_EQ(d.status, c.status);
      EXPECT_EQ(d.body, c.body);
    }
  }
}

TEST(ResponseDecoder, HeadWithoutEndIsMalformedPast64KiB) {
  HttpResponseDecoder d;
  endpoint_response_read(d, "HTTP/1.1 200 OK\r\n" + std::string(65536, 'x'));
  EXPECT_TRUE(d.malformed);
  EXPECT_TRUE(d.buffer.empty());
}

std::vector<std::string> written(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(json::write(e));
  return out;
}

TEST(EventStream, DataLinesDoneAndPlainBodies) {
  SseReader r;
  auto events = sse_feed(r, "event: x\ndata: {\"a\":1}\r\n\ndata:{\"b\":2}\ndata :{\"c\":3}\ndata: not json\ndata:[DONE]");
  EXPECT_EQ(written(events), (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
  EXPECT_FALSE(r.done);
  EXPECT_TRUE(sse_finish(r).empty());
  EXPECT_TRUE(r.done);

  SseReader spaced;
  sse_feed(spaced, "data:  [DONE]  \n");
  EXPECT_TRUE(spaced.done);

  SseReader plain;
  sse_feed(plain, "{\"choices\":[{\"message\":\n{\"content\":\"hi\"}}]}");
  auto last = sse_finish(plain);
  EXPECT_EQ(written(last), (std::vector<std::string>{R"({"choices":[{"message":{"content":"hi"}}]})"}));
}

// Where the stream stopped: a last line cut, or a last data line that could not be read, is an
// answer that did not come whole; an earlier unreadable line or a missing last line feed is not.
TEST(EventStream, TheEndOfTheStreamTellsACutEvent) {
  struct Case {
    std::string_view bytes;
    bool inside, unread;
  } cases[] = {
      {"data: {\"a\":1}\n\n", false, false},
      {"data: {\"a\":1}", false, false},
      {"data: not json\ndata: {\"a\":1}\n\n", false, false},
      {"data: {\"a\":1}\n\ndata: {\"b", true, true},
      {"data: {\"a\":1}\n\nda", true, false},
      {"data: {\"a\":1}\n\ndata: {\"b\n\n", false, true},
      {"data: {\"a\"\n\ndata: [DONE]", false, false},
      {"{\"a\":", false, false},  // not an event stream
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    SseReader r;
    sse_feed(r, c.bytes);
    sse_finish(r);
    EXPECT_EQ(r.ended_inside_event, c.inside);
    EXPECT_EQ(r.last_data_unread && !r.done, c.unread);
  }
}

TEST(EventStream, ChunkTextUsageAndErrors) {
  pellakin::testing::ChatEngine engine;
  engine.add_agent("a1");
  run::Task task;
  task.id = 1;
  task.agent_id = "a1";
  TurnReply reply(engine.core(), task, nullptr, false);
  EndpointUsage usage;

  auto parse = [&](std::string_view text) { return sse_chunk_parse(*json::parse(text), reply, usage); };
  EXPECT_EQ(parse(R"({"choices":[{"delta":{"content":null},"message":{"content":"no"}}]})"), std::nullopt);
  EXPECT_FALSE(usage.got_text);
  EXPECT_EQ(parse(R"({"choices":[{"message":{"content":"hi "}}],"usage":{"prompt_tokens":10}})"), std::nullopt);
  EXPECT_TRUE(usage.got_text);
  EXPECT_TRUE(usage.usage_seen);
  EXPECT_EQ(usage.prompt_tokens, 10);
  EXPECT_EQ(usage.completion_tokens, 0);
  EXPECT_EQ(parse(R"({"usage":null})"), std::nullopt);
  EXPECT_EQ(usage.prompt_tokens, 10);
  EXPECT_EQ(parse(R"({"error":"busy"})"), std::optional<std::string>("busy"));
  EXPECT_EQ(parse(R"({"error":{"message":"slow down","code":1}})"), std::optional<std::string>("slow down"));
  EXPECT_EQ(parse(R"({"error":{"code":1}})"), std::nullopt);
}

TEST(EndpointHttpError, MessageFromTheBody) {
  EXPECT_EQ(endpoint_http_error("L", 404, R"({"error":{"message":"no such model"}})"), "L: HTTP 404: no such model");
  EXPECT_EQ(endpoint_http_error("L", 502, ""), "L: HTTP 502");
  EXPECT_EQ(endpoint_http_error("L", 500, "  oops \n"), "L: HTTP 500: oops");
  std::string long_body(2000, 'e');
  EXPECT_EQ(endpoint_http_error("L", 502, long_body), "L: HTTP 502: " + std::string(500, 'e'));
}

}  // namespace
}  // namespace pellakin::turn

// Fuzzes the reading of an endpoint's answer: the response head and chunked body, the server-sent
// event lines and the answer chunks they carry. The first byte says where the bytes are cut into
// arrival pieces; however they arrive, the body and the events are the same as when they arrive
// at once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/src/turn/endpoint/endpoint_decode.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using namespace pellakin::turn;
using pellakin::fuzzing::fuzz_check;

namespace {

struct SseFuzzRead {
  std::string body;
  uint16_t status = 0;
  bool malformed = false;
  std::vector<std::string> events;
  std::string plain_text;
};

SseFuzzRead sse_fuzz_read(std::string_view in, std::size_t step) {
  SseFuzzRead r;
  HttpResponseDecoder decoder;
  SseReader reader;
  for (std::size_t at = 0; at < in.size(); at += step) {
    std::string body = endpoint_response_read(decoder, in.substr(at, step));
    r.body += body;
    for (const Json& event : sse_feed(reader, body)) r.events.push_back(json::write(event));
  }
  for (const Json& event : sse_finish(reader)) r.events.push_back(json::write(event));
  r.status = decoder.status;
  r.malformed = decoder.malformed;
  r.plain_text = reader.plain_text;
  return r;
}
}  // namespace

PELLAKIN_FUZZ_TARGET(sse) {
  if (size == 0) return 0;
  std::size_t step = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  SseFuzzRead whole = sse_fuzz_read(in, in.size() + 1);
  SseFuzzRead pieces = sse_fuzz_read(in, step);
  fuzz_check(whole.status == pieces.status && whole.malformed == pieces.malformed);
  if (!whole.malformed) {
    fuzz_check(whole.body == pieces.body);
    fuzz_check(whole.events == pieces.events && whole.plain_text == pieces.plain_text);
  }
  // Each event read as an answer chunk: the usage says text came exactly when a chunk had some.
  EndpointUsage usage;
  bool any_text = false;
  for (const std::string& event : whole.events) {
    auto value = json::parse(event);
    fuzz_check(value.has_value());
    SseChunk chunk = sse_chunk_read(*value, usage);
    any_text = any_text || !chunk.text.empty();
    fuzz_check(chunk.error == json_error_message(*value));
  }
  fuzz_check(usage.got_text == any_text);
  (void)endpoint_http_error("endpoint", whole.status, whole.body);
  return 0;
}

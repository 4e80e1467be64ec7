#pragma once
// Reading what a chat-completions endpoint answers, piece by piece as it arrives: the HTTP
// response head and chunked body, the server-sent event lines, the answer's JSON chunks and the
// message of an unsuccessful status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::turn {

class TurnReply;

enum class BodyMode { identity, chunk_size, chunk_data, chunk_end, done };

struct HttpResponseDecoder {
  BodyMode body_mode = BodyMode::identity;
  uint64_t chunk_left = 0;
  std::string buffer;
  bool head_done = false;
  uint16_t status = 0;
  bool no_dechunk = false;  // set before the first bytes when the transport removed the coding
  bool chunked = false;     // the head named the chunked coding (whoever removes it)
  std::optional<uint64_t> content_length;  // a body without the chunked coding that names its length
  bool malformed = false;
};

// Feeds received bytes; returns the body bytes that became available.
std::string endpoint_response_read(HttpResponseDecoder& decoder, std::string_view bytes);

inline constexpr std::size_t sse_max_line = 16 * 1024 * 1024;
inline constexpr std::size_t plain_text_limit = 262144;

struct SseReader {
  std::string line;
  bool overlong = false;
  std::string plain_text;  // the lines that are not data lines, each with its line feed
  bool seen_data = false;
  bool done = false;  // "[DONE]" was seen
  bool last_data_unread = false;  // the latest data line held no JSON this reader could read
  bool ended_inside_event = false;  // set by sse_finish: the stream stopped within an event
};

// The events completed by these body bytes, in order.
std::vector<Json> sse_feed(SseReader& reader, std::string_view bytes);
// The last events at the end of the stream (a last line without line feed; a body that was one
// JSON document rather than an event stream). An event stream whose last line was cut is marked
// `ended_inside_event`.
std::vector<Json> sse_finish(SseReader& reader);

struct EndpointUsage {
  bool usage_seen = false;
  bool finish_seen = false;  // an event named the answer's finish reason
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  bool got_text = false;
};

// What one event carries: its text and the error message, if any. Its usage replaces the
// earlier figures.
struct SseChunk {
  std::string text;
  std::optional<std::string> error;
};
SseChunk sse_chunk_read(const Json& event, EndpointUsage& usage);

// One event: its text goes to the reply, its usage replaces the earlier figures; the error
// message it carries, if any.
std::optional<std::string> sse_chunk_parse(const Json& event, TurnReply& reply, EndpointUsage& usage);

// {"error": {"message": "..."}} or {"error": "..."}.
std::optional<std::string> json_error_message(const Json& value);

// "{label}: HTTP {status}: {message}", or without the message when the body gives none.
std::string endpoint_http_error(std::string_view label, uint16_t status, std::string_view body);

std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle);

}  // namespace pellakin::turn

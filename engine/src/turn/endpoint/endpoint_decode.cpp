#include "engine/src/turn/endpoint/endpoint_decode.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/turn/turn_reply.hpp"

namespace pellakin::turn {
namespace {

constexpr std::size_t max_head_search = 65536;

// Digits in `base` with an optional leading "+"; nothing for an empty text, a sign alone, any
// other character or a value beyond `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, unsigned base, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The second white-space separated token of the status line.
std::optional<std::string_view> second_token(std::string_view line) {
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < line.size() && text::is_ascii_space(line[pos])) ++pos;
  };
  auto skip_word = [&] {
    while (pos < line.size() && !text::is_ascii_space(line[pos])) ++pos;
  };
  skip_space();
  skip_word();
  skip_space();
  if (pos >= line.size()) return std::nullopt;
  std::size_t start = pos;
  skip_word();
  return line.substr(start, pos - start);
}

// The value of the first header line of this name (lower case) after the status line.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos < head.size()) {
    std::size_t start = pos + 1;
    std::size_t end = head.find('\n', start);
    std::string_view line = strip_line_end(head.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                           : end - start + 1));
    pos = end;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::ascii_lower(text::trim(line.substr(0, colon))) == name) return line.substr(colon + 1);
  }
  return std::nullopt;
}

bool says_chunked(std::string_view head) {
  auto coding = header_value(head, "transfer-encoding");
  return coding && text::ascii_lower(*coding).find("chunked") != std::string::npos;
}

}  // namespace

std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle) {
  if (haystack.size() < needle.size()) return std::nullopt;
  auto at = haystack.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string endpoint_response_read(HttpResponseDecoder& d, std::string_view bytes) {
  d.buffer.append(bytes);
  std::string body;
  while (!d.head_done) {
    if (d.malformed) return body;
    auto end = find_bytes(d.buffer, "\r\n\r\n");
    if (!end) {
      if (d.buffer.size() > max_head_search) {
        d.malformed = true;
        d.buffer.clear();
      }
      return body;
    }
    std::string head = text::lossy_utf8(std::string_view(d.buffer).substr(0, *end));
    d.buffer.erase(0, *end + 4);
    std::string_view status_line = strip_line_end(std::string_view(head).substr(0, head.find('\n')));
    auto token = second_token(status_line);
    std::optional<uint64_t> status = token ? parse_unsigned(*token, 10, 65535) : std::nullopt;
    if (!status || status_line.size() < 5 || !status_line.starts_with("HTTP/")) {
      d.malformed = true;
      return body;
    }
    bool tunnel = text::ascii_lower(status_line).find("connection established") != std::string::npos;
    if ((*status >= 100 && *status <= 199) || tunnel) continue;
    d.head_done = true;
    d.status = static_cast<uint16_t>(*status);
    d.chunked = says_chunked(head);
    if (auto length = header_value(head, "content-length"); length && !d.chunked)
      d.content_length = parse_unsigned(text::trim(*length), 10, UINT64_MAX);
    if (d.chunked && !d.no_dechunk) d.body_mode = BodyMode::chunk_size;
  }
  for (;;) {
    switch (d.body_mode) {
      case BodyMode::identity:
        body.append(d.buffer);
        d.buffer.clear();
        return body;
      case BodyMode::chunk_size: {
        auto eol = find_bytes(d.buffer, "\r\n");
        if (!eol) return body;
        std::string line = d.buffer.substr(0, *eol);
        d.buffer.erase(0, *eol + 2);
        std::string_view size_text = text::trim(std::string_view(line).substr(0, line.find(';')));
        auto size = parse_unsigned(size_text, 16, UINT64_MAX);
        if (!size) {
          d.malformed = true;
          d.body_mode = BodyMode::done;
        } else if (*size == 0) {
          d.body_mode = BodyMode::done;
        } else {
          d.chunk_left = *size;
          d.body_mode = BodyMode::chunk_data;
        }
        break;
      }
      case BodyMode::chunk_data: {
        std::size_t take = d.buffer.size() < d.chunk_left ? d.buffer.size() : static_cast<std::size_t>(d.chunk_left);
        body.append(d.buffer, 0, take);
        d.buffer.erase(0, take);
        d.chunk_left -= take;
        if (d.chunk_left > 0) return body;
        d.body_mode = BodyMode::chunk_end;
        break;
      }
      case BodyMode::chunk_end:
        if (d.buffer.size() < 2) return body;
        d.buffer.erase(0, 2);
        d.body_mode = BodyMode::chunk_size;
        break;
      case BodyMode::done:
        d.buffer.clear();
        return body;
    }
  }
}

namespace {

void sse_line(SseReader& r, std::string_view raw, std::vector<Json>& events) {
  std::string line = text::lossy_utf8(raw);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() >= 5 && line.starts_with("data:")) {
    r.seen_data = true;
    std::string_view rest = text::trim(std::string_view(line).substr(5));
    if (rest == "[DONE]") {
      r.done = true;
      r.last_data_unread = false;
      return;
    }
    // A deep part this reader never uses (a provider's extra member) must not cost the chunk
    // its text: it reads as null.
    auto v = json::parse_pruned(rest);
    r.last_data_unread = !v;
    if (v) events.push_back(std::move(*v));
    return;
  }
  if (r.plain_text.size() < plain_text_limit) {
    r.plain_text.append(line);
    r.plain_text.push_back('\n');
  }
}

}  // namespace

std::vector<Json> sse_feed(SseReader& r, std::string_view bytes) {
  std::vector<Json> events;
  for (char c : bytes) {
    if (c == '\n') {
      if (!r.overlong) sse_line(r, r.line, events);
      r.overlong = false;
      r.line.clear();
    } else if (!r.overlong) {
      if (r.line.size() >= sse_max_line) {
        r.overlong = true;
        // Its memory given back (a swap with an empty string GCC 12 takes for an endless copy).
        r.line.clear();
        r.line.shrink_to_fit();
      } else {
        r.line.push_back(c);
      }
    }
  }
  return events;
}

std::vector<Json> sse_finish(SseReader& r) {
  std::vector<Json> events;
  // A last line without its line feed is whole only when it reads as a whole data line.
  std::string_view rest = r.line;
  while (rest.ends_with('\r')) rest.remove_suffix(1);
  const bool unterminated = r.overlong || !rest.empty();
  const bool other_line = r.overlong || (!rest.empty() && !rest.starts_with("data:"));
  if (!r.line.empty() && !r.overlong) sse_line(r, r.line, events);
  r.ended_inside_event = r.seen_data && !r.done && (other_line || (unterminated && r.last_data_unread));
  r.line.clear();
  r.overlong = false;
  if (!r.seen_data) {
    if (auto v = json::parse_pruned(r.plain_text)) events.push_back(std::move(*v));
  }
  return events;
}

std::optional<std::string> json_error_message(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto err = value.find("error");
  if (err == value.end()) return std::nullopt;
  const Json* candidate = &*err;
  if (err->is_object()) {
    auto msg = err->find("message");
    if (msg != err->end()) candidate = &*msg;
  }
  if (candidate->is_string()) return candidate->get<std::string>();
  return std::nullopt;
}

namespace {

int64_t usage_figure(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Unsigned values above the signed range read 0 like any other unusable figure.
  return 0;
}

}  // namespace

SseChunk sse_chunk_read(const Json& event, EndpointUsage& usage) {
  static const Json::json_pointer delta_ptr("/choices/0/delta/content");
  static const Json::json_pointer message_ptr("/choices/0/message/content");
  std::string text;
  const Json* found = nullptr;
  if (event.contains(delta_ptr)) found = &event.at(delta_ptr);
  else if (event.contains(message_ptr)) found = &event.at(message_ptr);
  if (found && found->is_string()) text = found->get<std::string>();

  static const Json::json_pointer finish_ptr("/choices/0/finish_reason");
  if (event.contains(finish_ptr) && event.at(finish_ptr).is_string()) usage.finish_seen = true;
  if (event.is_object()) {
    auto u = event.find("usage");
    if (u != event.end() && u->is_object()) {
      usage.usage_seen = true;
      usage.prompt_tokens = usage_figure(*u, "prompt_tokens");
      usage.completion_tokens = usage_figure(*u, "completion_tokens");
    }
  }
  if (!text.empty()) usage.got_text = true;
  return SseChunk{std::move(text), json_error_message(event)};
}

std::optional<std::string> sse_chunk_parse(const Json& event, TurnReply& reply, EndpointUsage& usage) {
  SseChunk chunk = sse_chunk_read(event, usage);
  if (!chunk.text.empty()) append_turn_text(reply, chunk.text);
  return std::move(chunk.error);
}

std::string endpoint_http_error(std::string_view label, uint16_t status, std::string_view body) {
  std::string text = text::lossy_utf8(body);
  std::string message;
  if (auto v = json::parse(text); v) {
    if (auto m = json_error_message(*v)) message = *m;
    else message = text::copy_n_chars(text::trim(text), 500);
  } else {
    message = text::copy_n_chars(text::trim(text), 500);
  }
  if (message.empty()) return fmt::format("{}: HTTP {}", label, status);
  return fmt::format("{}: HTTP {}: {}", label, status, message);
}

}  // namespace pellakin::turn

#include "base/http/reply.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/http/line_breaks.hpp"

namespace pellakin::http {
namespace {

constexpr std::string_view status_start = "HTTP/1.1 ";
constexpr std::string_view crlf = "\r\n";
constexpr std::string_view fixed_lines = "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
constexpr std::string_view origin_start = "Access-Control-Allow-Origin: ";
constexpr std::string_view origin_rest = "\r\nAccess-Control-Expose-Headers: Content-Disposition\r\nVary: Origin\r\n";
constexpr std::string_view keep_alive_line = "Connection: keep-alive\r\n";
constexpr std::string_view close_line = "Connection: close\r\n";
constexpr std::string_view length_start = "Content-Length: ";
constexpr std::string_view head_end = "\r\n\r\n";

// A status outside 100-999, which the server never sends itself.
[[gnu::noinline]] std::size_t other_status_digits(char* to, int status) {
  fmt::format_int digits(status);
  std::memcpy(to, digits.data(), digits.size());
  return digits.size();
}

[[gnu::always_inline]] inline char* put(char* p, std::string_view piece) {
  detail::copy_bytes(p, piece.data(), piece.size());
  return p + piece.size();
}

// Header values lose any CR, LF or NUL so that no value can start a line of its own. A piece of
// 8 to 16 bytes, nearly every name and value, is tested in the two words that copy it.
[[gnu::always_inline]] inline char* put_clean(char* p, std::string_view piece) {
  const char* from = piece.data();
  const std::size_t n = piece.size();
  if (n >= 8 && n <= 16) {
    uint64_t a = detail::load8(from), b = detail::load8(from + n - 8);
    if (!(detail::control_bytes(a) | detail::control_bytes(b))) {
      detail::store8(p, a);
      detail::store8(p + n - 8, b);
      return p + n;
    }
  } else if (n > 16 && !detail::has_break(piece)) {
    std::memcpy(p, from, n);
    return p + n;
  }
  for (char c : piece) {
    if (c != '\r' && c != '\n' && c != '\0') *p++ = c;
  }
  return p;
}

// Appends the head in one go: sized first (cleaning only ever drops bytes), then written.
// `length`, when given, adds the Content-Length line and the blank line.
void append_head(std::string& out, int status, const Headers& headers, std::string_view origin, bool close,
                 std::string_view length) {
  char digits[16];
  std::size_t digit_count = 3;
  if (status >= 100 && status <= 999) {
    digits[0] = static_cast<char>('0' + status / 100);
    digits[1] = static_cast<char>('0' + status / 10 % 10);
    digits[2] = static_cast<char>('0' + status % 10);
  } else {
    digit_count = other_status_digits(digits, status);
  }
  const std::string_view code(digits, digit_count);
  const std::string_view reason = reason_phrase(status);
  const std::string_view connection = close ? close_line : keep_alive_line;

  std::size_t size = status_start.size() + code.size() + 1 + reason.size() + crlf.size() + fixed_lines.size() +
                     connection.size();
  for (const auto& h : headers) size += h.name.size() + 2 + h.value.size() + crlf.size();
  if (!origin.empty()) size += origin_start.size() + origin.size() + origin_rest.size();
  if (!length.empty()) size += length_start.size() + length.size() + head_end.size();

  std::size_t old = out.size();
  // The size handed to the callback can be the grown capacity (libstdc++ 12), not the size asked.
  out.resize_and_overwrite(old + size, [&](char* data, std::size_t) {
    char* p = data + old;
    p = put(p, status_start);
    for (char c : code) *p++ = c;
    *p++ = ' ';
    p = put(p, reason);
    p = put(p, crlf);
    for (const auto& h : headers) {
      p = put_clean(p, h.name);
      *p++ = ':';
      *p++ = ' ';
      p = put_clean(p, h.value);
      p = put(p, crlf);
    }
    p = put(p, fixed_lines);
    if (!origin.empty()) {
      p = put(p, origin_start);
      p = put_clean(p, origin);
      p = put(p, origin_rest);
    }
    p = put(p, connection);
    if (!length.empty()) {
      p = put(p, length_start);
      p = put(p, length);
      p = put(p, head_end);
    }
    return static_cast<std::size_t>(p - data);
  });
}

}  // namespace

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

void append_reply_head(std::string& out, int status, const Headers& headers, std::string_view origin, bool close) {
  append_head(out, status, headers, origin, close, {});
}

std::string reply_head(int status, const Headers& headers, std::string_view origin, bool close) {
  std::string out;
  append_reply_head(out, status, headers, origin, close);
  return out;
}

void append_wire_head(std::string& out, const Reply& reply, const ReplyFacts& facts) {
  fmt::format_int length(reply.body.size());
  append_head(out, reply.status, reply.headers, facts.origin, facts.close, {length.data(), length.size()});
}

}  // namespace pellakin::http

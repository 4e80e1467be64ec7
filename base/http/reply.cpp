#include "base/http/reply.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/http/line_breaks.hpp"

namespace pellakin::http {
namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view fixed_lines = "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
constexpr std::string_view origin_start = "Access-Control-Allow-Origin: ";
constexpr std::string_view origin_rest = "\r\nAccess-Control-Expose-Headers: Content-Disposition\r\nVary: Origin\r\n";
constexpr std::string_view keep_alive_line = "Connection: keep-alive\r\n";
constexpr std::string_view close_line = "Connection: close\r\n";
constexpr std::string_view length_start = "Content-Length: ";
constexpr std::string_view head_end = "\r\n\r\n";

// The head's pieces in their order, handed to `put` (fixed text) and `put_clean` (a header's
// name or value, or the origin). Its one layout is walked twice: once to size the head, once
// to write it.
template <class Put, class PutClean>
void reply_head_pieces(Put put, PutClean put_clean, std::string_view code, std::string_view reason,
                       const Headers& headers, std::string_view origin, bool close) {
  put("HTTP/1.1 ");
  put(code);
  put(" ");
  put(reason);
  put(crlf);
  for (const auto& h : headers) {
    put_clean(h.name);
    put(": ");
    put_clean(h.value);
    put(crlf);
  }
  put(fixed_lines);
  if (!origin.empty()) {
    put(origin_start);
    put_clean(origin);
    put(origin_rest);
  }
  put(close ? close_line : keep_alive_line);
}

// Appends the head in one go: sized first (cleaning only ever drops bytes), then copied.
template <class More>
void append_head(std::string& out, int status, const Headers& headers, std::string_view origin, bool close,
                 More more) {
  fmt::format_int digits(status);
  std::string_view code(digits.data(), digits.size());
  std::string_view reason = reason_phrase(status);
  std::size_t size = 0;
  auto count = [&size](std::string_view piece) { size += piece.size(); };
  reply_head_pieces(count, count, code, reason, headers, origin, close);
  more(count);
  std::size_t old = out.size();
  // The size handed to the callback can be the grown capacity (libstdc++ 12), not the size asked.
  out.resize_and_overwrite(old + size, [&](char* data, std::size_t) {
    char* p = data + old;
    auto put = [&p](std::string_view piece) {
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    };
    // Header values lose any CR, LF or NUL so that no value can start a line of its own.
    auto put_clean = [&p, &put](std::string_view piece) {
      if (!detail::has_break(piece)) return put(piece);
      for (char c : piece) {
        if (c != '\r' && c != '\n' && c != '\0') *p++ = c;
      }
    };
    reply_head_pieces(put, put_clean, code, reason, headers, origin, close);
    more(put);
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
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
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
  append_head(out, status, headers, origin, close, [](auto&&) {});
}

std::string reply_head(int status, const Headers& headers, std::string_view origin, bool close) {
  std::string out;
  append_reply_head(out, status, headers, origin, close);
  return out;
}

void append_wire_head(std::string& out, const Reply& reply, const ReplyFacts& facts) {
  fmt::format_int length(reply.body.size());
  append_head(out, reply.status, reply.headers, facts.origin, facts.close, [&length](auto&& put) {
    put(length_start);
    put(std::string_view(length.data(), length.size()));
    put(head_end);
  });
}

}  // namespace pellakin::http

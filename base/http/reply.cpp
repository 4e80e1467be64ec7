#include "base/http/reply.hpp"

#include <fmt/format.h>

namespace pellakin::http {
namespace {

void append_clean(std::string& out, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    out += value;
    return;
  }
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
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
  out += "HTTP/1.1 ";
  out += fmt::format_int(status).c_str();
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
  for (const auto& h : headers) {
    append_clean(out, h.name);
    out += ": ";
    append_clean(out, h.value);
    out += "\r\n";
  }
  out += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  if (!origin.empty()) {
    out += "Access-Control-Allow-Origin: ";
    append_clean(out, origin);
    out += "\r\nAccess-Control-Expose-Headers: Content-Disposition\r\nVary: Origin\r\n";
  }
  out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
}

std::string reply_head(int status, const Headers& headers, std::string_view origin, bool close) {
  std::string out;
  append_reply_head(out, status, headers, origin, close);
  return out;
}

std::string serialize_reply(const Reply& reply, const ReplyFacts& facts) {
  std::string out;
  out.reserve(256 + (facts.head_request ? 0 : reply.body.size()));
  append_reply_head(out, reply.status, reply.headers, facts.origin, facts.close);
  out += "Content-Length: ";
  out += fmt::format_int(reply.body.size()).c_str();
  out += "\r\n\r\n";
  if (!facts.head_request) out += reply.body;
  return out;
}

}  // namespace pellakin::http

#pragma once
// Replies: status line, the fixed security headers, cross-origin headers, Connection and
// Content-Length, assembled into one buffer or written as a head and its body.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/head.hpp"

namespace pellakin::http {

struct Reply {
  uint16_t status = 200;
  Headers headers;
  std::string body;
};

// What the connection adds from the request a reply answers.
struct ReplyFacts {
  bool close = false;
  bool head_request = false;  // HEAD: Content-Length of the body, no body
  // The request's allowed Origin, already checked and rebuilt by the caller; empty for none.
  std::string_view origin;
};

std::string_view reason_phrase(int status);

// The head through its Connection line, without Content-Length and the final empty line.
// Header values lose any CR, LF or NUL so that no value can start a line of its own.
void append_reply_head(std::string& out, int status, const Headers& headers, std::string_view origin, bool close);
std::string reply_head(int status, const Headers& headers, std::string_view origin, bool close);

// The head of the whole reply, Content-Length and the blank line included; the body (none for
// HEAD) goes on the wire after it.
void append_wire_head(std::string& out, const Reply& reply, const ReplyFacts& facts);

// "HTTP/1.1 100 Continue" with its empty line.
inline constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace pellakin::http

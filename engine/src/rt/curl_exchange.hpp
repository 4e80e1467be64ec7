#pragma once
// One HTTPS request through the `curl` program: the whole request goes to curl as a
// configuration on its standard input (the body on a pipe of its own), so no key or body shows in
// the process list; curl prints the response head and body, which are split here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/curl_input.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::rt {

struct CurlReply {
  std::string head;  // the final head, without its blank line; invalid UTF-8 replaced
  uint16_t status = 0;
  std::string body;  // everything after that blank line, unchanged
};

// The caller's texts for the ways an exchange can fail. `start_failed` and `no_reply_detail`
// hold one "{}" (the system error, curl's error output).
struct CurlMessages {
  std::string_view not_found;
  std::string_view start_failed;
  std::string_view no_pipes;
  std::string_view too_long;
  std::string_view no_reply_detail;
  std::string_view no_reply;
  std::string_view deadline;
  std::string_view unreadable;
};

struct CurlExchange {
  std::vector<std::string> options;  // ahead of `-K -`
  process::CurlInput input;
  std::string secret;  // never in an error text
  std::size_t reply_cap = 0;
  std::chrono::milliseconds deadline{25'000};
  const CurlMessages* messages = nullptr;
  std::string search_path;  // where curl is looked for (the engine's child search path)
};

// Blocking: for the blocking pool.
Result<CurlReply> run_curl_exchange_blocking(const CurlExchange& exchange);
Task<Result<CurlReply>> run_curl_exchange(CurlExchange exchange);

struct HttpHead {
  std::string head;
  uint16_t status = 0;
  std::string_view rest;  // the bytes after the head's blank line
};

// The final head (interim 1xx and a proxy's "connection established" heads passed over), or
// nothing while no complete head has arrived or its status cannot be read.
std::optional<HttpHead> split_http_head(std::string_view bytes);
// The trimmed value of the head's first line named `name` (letter case ignored).
std::optional<std::string> header_value(std::string_view head, std::string_view name);

// The key (when it has 4 bytes or more) replaced by "[REDACTED]", then the general redaction.
std::string redact_with_key(std::string_view text, std::string_view key);
// At most `limit` bytes, never splitting a character.
std::string truncate_text(std::string_view text, std::size_t limit);

}  // namespace pellakin::rt

#pragma once
// One JSON-RPC message to an outside MCP server over HTTP: one POST, the response read only as
// far as the reply needs (a JSON body, or an event stream abandoned at the matching event).
// "https://" goes through the `curl` program, its whole request given as a config text on its
// standard input; "http://" is spoken to directly over TCP. Blocking: callers run it on the
// blocking pool, bounded by their deadline.
#include <nlohmann/json_fwd.hpp>
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/fd.hpp"
#include "base/process/curl_input.hpp"
#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/rt/curl_exchange.hpp"

namespace pellakin::mcp {

using rt::split_http_head;

using Deadline = std::chrono::steady_clock::time_point;

// The failure text of every transport step whose deadline passed.
inline constexpr std::string_view not_in_time = "The server did not answer in time";
inline constexpr std::string_view call_cancelled = "The call was cancelled";
inline constexpr std::size_t max_http_response = 4'194'304;

// Ends an exchange from another thread: its waits poll this descriptor beside the server's, and
// once it is set the exchange closes its connection (or ends curl) and fails `call_cancelled`.
class CallCancel {
 public:
  CallCancel();
  void cancel() const;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct McpHttpResponse {
  uint16_t status = 0;
  std::string body;  // chunked bodies decoded
  std::optional<std::string> session_id;
  std::optional<Json> reply;  // the JSON-RPC object whose id is the awaited one
};


// write(2) on a pipe whose reader may be gone: SIGPIPE is blocked on this thread and a pending
// one taken back, so the failure is only the EPIPE result.
ssize_t pipe_write(int fd, const char* data, std::size_t size);


// Nothing while the head is incomplete. `awaited`: the message's id, nothing for a notification.
std::optional<McpHttpResponse> mcp_http_response_parse(std::string_view bytes, std::optional<int64_t> awaited);

// What curl reads for one message: address and headers as its configuration, the message on a
// pipe of its own.
process::CurlInput mcp_curl_input(std::string_view url, const std::map<std::string, std::string>& headers,
                                  const std::optional<std::string>& session_id, std::string body);

// `limit_seconds` is also curl's own --max-time. Errors: "Invalid URL", "Invalid header", "https
// needs curl, which was not found", "Could not start curl: {}", "Could not reach the server: {}",
// "The server's reply is too long", "The server closed without answering", curl's own message,
// a read error's text, `not_in_time`, or `call_cancelled` once `cancel` is set.
Result<McpHttpResponse> mcp_http_exchange(int limit_seconds, const McpServer& server, const Json& message,
                                          const std::optional<std::string>& session_id, Deadline deadline,
                                          const CallCancel* cancel = nullptr);

}  // namespace pellakin::mcp

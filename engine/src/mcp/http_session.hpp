#pragma once
// One client session with an outside MCP server over HTTP: the session id the `initialize`
// answer gave goes with every later message. Blocking, as `mcp_http_exchange` is.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/mcp/http_client.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::mcp {

class McpHttpSession {
 public:
  // `limit_seconds` is each message's own bound too (curl's --max-time); `cancel`, when given,
  // ends the exchange under way.
  McpHttpSession(const McpServer& server, int limit_seconds, const CallCancel* cancel = nullptr)
      : server_(server), limit_seconds_(limit_seconds), cancel_(cancel) {}

  // The reply's `result`.
  Result<Json> request(const Json& message, Deadline deadline);
  Status notify(const Json& message, Deadline deadline);

 private:
  const McpServer& server_;
  int limit_seconds_;
  const CallCancel* cancel_;
  std::optional<std::string> session_;
  bool started_ = false;
};

}  // namespace pellakin::mcp

#include "engine/src/mcp/http_session.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/mcp/probe.hpp"

namespace pellakin::mcp {

Result<Json> McpHttpSession::request(const Json& message, Deadline deadline) {
  auto response = mcp_http_exchange(limit_seconds_, server_, message, session_, deadline, cancel_);
  if (!response) return std::unexpected(response.error());
  auto reply = mcp_http_reply(*response);
  if (!reply) return std::unexpected(reply.error());
  // Only the session id of the `initialize` response counts.
  if (!started_) session_ = reply->second;
  started_ = true;
  return std::move(reply->first);
}

Status McpHttpSession::notify(const Json& message, Deadline deadline) {
  auto response = mcp_http_exchange(limit_seconds_, server_, message, session_, deadline, cancel_);
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace pellakin::mcp

// Fuzzes what the engine's MCP client reads from a server's answer: an HTTP response (a JSON body
// or an event stream, chunked or not) read for the reply to request 1, and the tool listing in
// that reply; the same bytes also as one line of a server on standard input.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/mcp/http_client.hpp"
#include "engine/src/mcp/probe.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using pellakin::fuzzing::fuzz_check;

namespace {
void read_tools(const Json& reply) {
  if (!reply.is_object()) return;
  auto result = reply.find("result");
  if (result == reply.end()) return;
  std::vector<mcp::McpToolInfo> tools;
  (void)mcp::mcp_parse_tools(*result, tools);
}
}  // namespace

PELLAKIN_FUZZ_TARGET(mcp_answer) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto response = mcp::mcp_http_response_parse(bytes, 1)) {
    if (response->reply) {
      fuzz_check(response->reply->is_object() && (*response->reply)["id"] == 1);
      Json copy = *response->reply;
      read_tools(copy);
      (void)mcp::mcp_http_reply(*response);
    }
  }
  if (auto line = json::parse(bytes)) read_tools(*line);
  return 0;
}

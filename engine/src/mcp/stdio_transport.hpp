#pragma once
// A stdio MCP server as its client speaks to it: one JSON-RPC message per line on the program's
// standard input, its replies read from its standard output. Blocking, bounded by each call's
// deadline; the program's whole process group is killed when the transport goes.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "engine/src/mcp/http_client.hpp"

namespace pellakin::mcp {

class McpStdioTransport {
 public:
  explicit McpStdioTransport(process::Child child);
  ~McpStdioTransport();
  McpStdioTransport(const McpStdioTransport&) = delete;
  McpStdioTransport& operator=(const McpStdioTransport&) = delete;

  // The whole reply of the request's id (log lines, notifications, the program's own requests
  // and other ids are passed over).
  Result<Json> request(const Json& message, Deadline deadline);
  Status notify(const Json& message);
  // The program's process group (its pid), for a kill from another thread.
  pid_t group() const { return child_.pgid(); }

 private:
  Status send_line(const Json& message);
  Status closed_input();
  Result<std::optional<std::string>> read_line(Deadline deadline);

  process::Child child_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace pellakin::mcp

#pragma once
// A user's stdio MCP server that holds keys, run by the engine for one walled run: the run's
// bridge lists and calls its tools through the engine (as for an HTTP server), and the program
// runs in walls of its own, outside the run's process namespace, so nothing of the run reads its
// environment. Started at the first use, within that use's bound; one process for the run,
// killed when the run's token ends (`stop`).
#include <nlohmann/json_fwd.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/mcp/stdio_transport.hpp"

namespace pellakin::mcp {

class OutsideStdioServer {
 public:
  // `start`: the server's program in its walls, with its environment (the keys), its standard
  // streams left to this class. `server`'s values are what errors are scrubbed of.
  OutsideStdioServer(McpServer server, process::Command start);
  ~OutsideStdioServer();

  // As list_outside_tools and call_outside_tool give them. Blocking; one at a time.
  Result<Json> list_tools(std::chrono::seconds limit);
  Result<Json> call_tool(std::string_view tool, const Json& arguments, std::chrono::seconds limit);
  // Ends the program now, also while a call waits on it; nothing starts it again.
  void stop();
  // Whether a program of this server runs now.
  bool running();

 private:
  template <class Work>
  Result<Json> in_session(std::chrono::seconds limit, Work work);
  Result<McpStdioTransport*> started(Deadline deadline);
  void drop();

  const McpServer server_;
  const process::Command start_;
  std::mutex use_;  // one exchange at a time: the replies share one stream
  std::optional<McpStdioTransport> transport_;
  int64_t next_id_ = 2;
  // Held only to kill or to let the program go, never across an exchange.
  std::mutex group_lock_;
  pid_t group_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace pellakin::mcp

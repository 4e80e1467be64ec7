#pragma once
// The command line of `pellakin mcp`: lenient on purpose, since agent programs pass it back
// exactly as the engine wrote it; only a missing socket or agent is refused.
#include <optional>

#include "engine/src/entry/modes.hpp"
#include "engine/src/ipc/mcp_bridge.hpp"

namespace pellakin::entry {

inline constexpr const char* mcp_usage =
    "usage: pellakin mcp --socket <path> --agent <id> [--collab] [--ask] [--computer] [--channel <id>] "
    "[--vorn <path>] [--task <id>]";

struct McpCommandLine {
  ipc::BridgeOptions bridge;
  std::optional<std::string> vorn;  // the first --vorn value
  bool help = false;                // -h or --help: the usage is the answer
};

// Nothing when the socket path or the agent id is missing (and no help word came first).
std::optional<McpCommandLine> read_mcp_command_line(const Args& args);

}  // namespace pellakin::entry

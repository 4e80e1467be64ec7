#pragma once
// What the local socket and its bridge requests keep in the engine state: whether ipc.sock
// listens, the per-agent send times behind the hourly and five-minute limits, and stand-ins for
// stale task ids. Each behind its own lock; none is stored.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/core/locked.hpp"

namespace pellakin::ipc {
class LocalListener;
}
namespace pellakin::mcp {
class OutsideStdioServer;
}

namespace pellakin::core {

// Agent id -> times (Unix ms) of its recent sends; a key exists only while its list is not empty.
using SendTimes = std::map<std::string, std::vector<int64_t>>;

// A user's HTTP MCP server a walled run reaches only through the engine: the address and headers
// the engine sends with, as resolved at the run's launch (its secrets and the run's own bearer).
struct OutsideHttpServer {
  std::string url;
  std::map<std::string, std::string> headers;
  bool operator==(const OutsideHttpServer&) const = default;
};

// Who an MCP bridge child speaks for, fixed by the launch of its run: the bridge presents the
// token from its configuration file, and its requests are held to this agent.
struct BridgeIdentity {
  std::string agent_id;
  std::optional<int64_t> task_id;
  std::optional<int64_t> channel_id;
  bool collab = false;
  bool ask = false;
  bool computer = false;
  // By server name: the HTTP servers this run calls through the engine.
  std::map<std::string, OutsideHttpServer> outside_servers;
  // By server name: the stdio servers holding keys that the engine runs for this run, each
  // started at its first use and stopped when the token goes (forget_bridge_token).
  std::map<std::string, std::shared_ptr<mcp::OutsideStdioServer>> outside_stdio_servers;
  // A run given no engine tools of its own (codex, an agent-protocol program): its token serves
  // only those servers' calls.
  bool outside_only = false;
  bool operator==(const BridgeIdentity&) const = default;
};

struct IpcState {
  // Set once the socket listens, never reset; its lock serialises the start-up.
  Locked<bool> started;
  // The listening socket, closed (and its file removed) when the engine stops.
  Locked<std::shared_ptr<ipc::LocalListener>> listener;
  // How long a connection may take to send one complete line. Set before the server starts.
  std::chrono::milliseconds line_timeout{10'000};
  Locked<SendTimes> message_times;
  Locked<SendTimes> memory_times;
  Locked<SendTimes> followup_times;
  // The agents' own channel posts and the agents they created; taken before the database lock.
  Locked<SendTimes> channel_post_times;
  Locked<SendTimes> creation_times;
  // Held across a follow-up's pending count and its insert, by the owner's command and the
  // agents' tool alike, so two schedulings cannot both take the last place. Taken inside
  // `followup_times`, never around it.
  std::mutex followup_lock;
  // Task id -> the id of the task that now stands in its place.
  Locked<std::map<int64_t, int64_t>> task_replacements;
  // Bridge token -> identity, from a run's launch until its end.
  Locked<std::map<std::string, BridgeIdentity>> bridge_tokens;
  // Every request but a computer stop must carry a registered bridge token. Set before the
  // server starts; only test harnesses whose clients play a bridge without one turn it off.
  bool require_bridge_token = true;
};

}  // namespace pellakin::core

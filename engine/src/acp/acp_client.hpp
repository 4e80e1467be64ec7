#pragma once
// The connection to one running agent-protocol program: JSON-RPC 2.0, one compact JSON object
// per line on its standard input and output. One turn owns the client; requests are strictly
// sequential, and every message the agent sends while a request waits is handled in the same
// task (acp_messages.hpp).
#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/providers/provider_spec.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/endpoint/endpoint_exchange.hpp"
#include "engine/src/turn/launch/mcp_session.hpp"
#include "engine/src/turn/stream/line_reader.hpp"
#include "engine/src/turn/turn_reply.hpp"

namespace pellakin::acp {

using Clock = std::chrono::steady_clock;
using turn::CancelSignal;

inline constexpr int64_t protocol_version = 1;
inline constexpr std::chrono::seconds write_limit{30};
inline constexpr std::chrono::seconds exit_grace{2};
inline constexpr std::chrono::seconds silence_limit{120};
inline constexpr std::chrono::seconds setup_limit{60};
inline constexpr std::string_view silence_note =
    "The agent has been silent for 2 minutes; it may be waiting for sign-in. Cancel to stop.";

// The failure of one request.
struct AcpError {
  enum class Kind { Cancelled, Agent, Closed, TimedOut, Refused };
  Kind kind = Kind::Closed;
  int64_t code = 0;     // Agent
  std::string message;  // Agent, Refused; the label for TimedOut

  static AcpError cancelled() { return {Kind::Cancelled, 0, {}}; }
  static AcpError closed() { return {Kind::Closed, 0, {}}; }
  static AcpError agent(int64_t code, std::string message) { return {Kind::Agent, code, std::move(message)}; }
  static AcpError timed_out(std::string label) { return {Kind::TimedOut, 0, std::move(label)}; }
  static AcpError refused(std::string message) { return {Kind::Refused, 0, std::move(message)}; }
  bool operator==(const AcpError&) const = default;
};

template <class T>
using AcpResult = std::expected<T, AcpError>;

// What the agent reported about cost, context and tokens during the turn.
struct AcpUsageFigures {
  bool replay_cost_seen = false;
  double replay_cost = 0;
  bool live_cost_seen = false;
  double live_cost = 0;
  bool context_seen = false;
  int64_t context_used = 0;
  int64_t context_size = 0;
  bool usage_seen = false;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
};

struct PendingToolNote {
  std::string id;
  std::string title;
};

class AcpClient {
 public:
  // Takes the program's standard input and output out of `child`; the child itself stays with
  // the caller, who outlives the client.
  AcpClient(core::CorePtr core, const agent::Agent& agent, const run::Task& task,
            const providers::AcpProvider& provider, process::Child& child, turn::TurnReply& reply);

  core::CorePtr core;
  const agent::Agent& agent;
  const run::Task& task;
  const providers::AcpProvider& provider;
  process::Child& child;
  turn::TurnReply& reply;

  turn::LineReader reader;
  std::optional<boost::asio::posix::stream_descriptor> stdin_pipe;
  std::optional<boost::asio::posix::stream_descriptor> exit_watch;  // a pidfd, readable at exit
  std::optional<process::ExitStatus> exit_status;
  std::optional<pid_t> child_group;

  std::optional<PendingToolNote> pending_tool_note;
  std::optional<std::string> session_id;
  Clock::time_point last_activity;
  std::set<std::string> seen_tool_calls;
  std::set<std::string> tools_in_flight;
  std::set<std::string> approved_write_paths;
  uint64_t next_request_id = 1;
  bool skipped_line_noted = false;
  bool deep_line_noted = false;
  bool prompt_in_flight = false;
  bool silence_noted = false;
  bool visible_text_seen = false;
  bool loading = false;
  bool cancelling = false;
  AcpUsageFigures usage;
  Json capabilities;  // the `initialize` result
  // The agent's MCP servers as the turn loaded them once: the walls and the session see one list.
  std::vector<mcp::McpServer> mcp_servers;
  // Inside walls the session's HTTP servers go through the engine's bridge, whose token the turn
  // forgets at its end.
  bool walled = false;
  std::optional<turn::OutsideBridge> outside_bridge;

  // The program's own exit, once it is known: stored as the wait loop stores it.
  void note_exit(process::ExitStatus status);
  // Closes the program's standard input (it sees the end of its input).
  void close_stdin();
};

// One compact line with sorted keys and a line feed, written whole within 30 seconds; any
// failure is `Closed`.
rt::Task<AcpResult<void>> acp_send_line(AcpClient& client, const Json& message);

// Sends the request and waits for its answer. `limit` none: no deadline.
rt::Task<AcpResult<Json>> acp_request(AcpClient& client, std::string method, Json params,
                                      std::optional<Clock::duration> limit, std::string label, CancelSignal* stop);

// The waiting half of acp_request. `stop` may be null (no stop signal).
rt::Task<AcpResult<Json>> acp_message_loop(AcpClient& client, uint64_t awaited_id,
                                           std::optional<Clock::duration> limit, std::string label,
                                           CancelSignal* stop);

// The `Agent` failure of an error answer's "error" member (code -32603 and "request failed"
// where the member says less), with the detail of its data merged into the message.
AcpError agent_error_from(const Json& error);

// Waits for the program to end, at most `limit`; stores the exit status. True when it ended.
rt::Task<bool> acp_wait_exit(AcpClient& client, Clock::duration limit);

// Completes when the program exits (its status stored in the client).
rt::Task<void> acp_exit_watch(AcpClient& client);

// A timer on the current executor.
rt::Task<void> acp_sleep(Clock::duration d);

}  // namespace pellakin::acp

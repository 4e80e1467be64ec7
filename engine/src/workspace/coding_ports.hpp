#pragma once
// The local servers a chat's script runs and terminal shells listen on, and the watches that
// tell the web interface when they change.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::workspace {

struct ListenSocket {
  std::string process;
  uint32_t pid = 0;
  uint16_t port = 0;
  bool operator==(const ListenSocket&) const = default;
};

struct ListeningPort {
  uint16_t port = 0;
  uint32_t pid = 0;
  std::string process;
  std::optional<std::string> run_id;  // none under a terminal shell
  std::string url;
};

// `lsof -F pcn` output: the listening sockets in output order; malformed lines are skipped.
std::vector<ListenSocket> parse_lsof_listeners(std::string_view text);

// port, pid, process, runId, url.
Json listening_port_json(const ListeningPort& port);

// Never fails: a missing or slow tool gives a shorter or empty list; at most 100 entries.
rt::Task<std::vector<ListeningPort>> port_scan(std::string agent_id, std::optional<int64_t> thread_id);

// "ports://changed" at once when a watch covers this agent and chat.
void notify_ports_changed(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id);

rt::Task<dispatch::CommandReply> list_ports_command(dispatch::CommandContext ctx, dispatch::AgentThreadRequest r);

struct PortsWatchRequest {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  bool on = false;
};
inline constexpr auto ports_watch_args = dispatch::arg_fields<PortsWatchRequest>({
    dispatch::arg<&PortsWatchRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&PortsWatchRequest::thread_id>("thread_id"),
    dispatch::arg<&PortsWatchRequest::on>("on"),
});
Result<dispatch::BlockingJob> ports_watch_command(const dispatch::CommandContext& ctx, PortsWatchRequest r);

}  // namespace pellakin::workspace

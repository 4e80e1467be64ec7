#include "engine/src/ipc/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/async/write_at_once.hpp"
#include "base/core/clock.hpp"
#include "base/json/json.hpp"
#include "engine/src/approvals/heavy_build_lock_request.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wait_requests.hpp"
#include "engine/src/ipc/backend.hpp"
#include "engine/src/ipc/bridge_tokens.hpp"
#include "engine/src/ipc/goal_requests.hpp"
#include "engine/src/ipc/line_reader.hpp"
#include "engine/src/ipc/local_listener.hpp"
#include "engine/src/ipc/request.hpp"
#include "engine/src/ipc/computer_family.hpp"
#include "engine/src/ipc/outside_family.hpp"
#include "engine/src/ipc/swarm_family.hpp"
#include "engine/src/cloud/swarm_request.hpp"
#include "engine/src/ipc/team_requests.hpp"
#include "engine/src/ipc/wait_family.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/memory/agent_op.hpp"

namespace pellakin::ipc {
namespace asio = boost::asio;
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string error_reply(std::string_view text) {
  Json reply = {{"error", text}};
  return json::write(reply);
}

// The `op` text of a line that parses as an object; nothing otherwise.
std::optional<std::string> object_op(const std::optional<Json>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("op");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_goal_op(std::string_view op) { return op.size() >= 5 && op.starts_with("goal_"); }

bool is_one_of(std::string_view op, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (op == n) return true;
  return false;
}

// The families the connection serves off its own synchronous routing: goal tools, agent
// operations and team requests (on the blocking pool) and waits for a person (in the connection's task, watching
// the connection).
enum class AsyncFamily { none, goal, agent_op, team, wait };

AsyncFamily async_family(const std::optional<Json>& value) {
  auto op = object_op(value);
  if (!op) return AsyncFamily::none;
  if (is_goal_op(*op)) return AsyncFamily::goal;
  if (memory::is_agent_op(*op)) return AsyncFamily::agent_op;
  if (is_team_request_op(*op)) return AsyncFamily::team;
  if (is_one_of(*op, {"approval", "ask_user"})) return AsyncFamily::wait;
  return AsyncFamily::none;
}

}  // namespace

bool rewrite_task(core::Core& core, std::optional<Json>& value) {
  if (!value || !value->is_object()) return false;
  auto task = value->find("task");
  if (task == value->end()) return false;
  auto given = json_int64(*task);
  if (!given) return false;
  int64_t id = *given;
  auto stand_in = core.ipc.task_replacements.with([&](auto& table) -> std::optional<int64_t> {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
  if (!stand_in || *stand_in == id) return false;
  *task = *stand_in;
  return true;
}

std::string rewrite_task(core::Core& core, std::string line) {
  bool any = core.ipc.task_replacements.with([](auto& table) { return !table.empty(); });
  if (!any) return line;
  auto parsed = json::parse(line);
  std::optional<Json> value;
  if (parsed) value = std::move(*parsed);
  if (!rewrite_task(core, value)) return line;
  bool newline = !line.empty() && line.back() == '\n';
  std::string out = json::write(*value);
  if (newline) out.push_back('\n');
  return out;
}

namespace {

// A memory a run changes keeps what that run reaches, as one it adds does.
Json run_agent_request(core::Core& core, const Json& request) {
  auto op = memory::read_agent_op(request);
  if (op) {
    if (auto* update = std::get_if<memory::MemoryUpdate>(&*op)) {
      if (auto caller = core::get_agent(core, update->agent)) update->writer_reach = approvals::own_run_reach(core, *caller);
    }
  }
  return memory::run_agent_op(core, op);
}

}  // namespace

std::string route_parsed_request(core::Core& core, const std::optional<Json>& parsed) {
  auto op = object_op(parsed);
  if (op) {
    if (is_goal_op(*op)) return json::write(run_goal_request(core, *parsed));
    if (memory::is_agent_op(*op)) return json::write_sorted(run_agent_request(core, *parsed));
    if (is_team_request_op(*op)) {
      auto team = read_team_request(*parsed);
      if (!team) return error_reply(team.error());
      return json::write_sorted(agent_send(core, *team, now_unix_ms()));
    }
  }
  return answer_ipc_request(core, parsed, now_unix_ms());
}

rt::Task<void> handle_ipc_connection(LocalSocket& socket, const core::CorePtr& core,
                                     std::chrono::milliseconds line_timeout) {
  IpcLineReader reader(socket);
  std::string line;
  line.reserve(ipc_reader_capacity);
  while (true) {
    auto status = co_await reader.read_line(line, line_timeout);
    if (status != IpcLineReader::Status::line) break;
    bool too_long = line.size() > max_request_bytes && line.back() != '\n';
    std::string reply;
    // The line is read once: the token comes off and the task is rewritten in its value.
    std::optional<Json> request;
    Result<std::optional<std::string>> admitted;
    // Answered after its run ended, the call is judged by the walls that run started with.
    std::optional<approvals::AdmittedCallReach> run_reach;
    std::optional<std::string> outside_token;
    if (!too_long) {
      request = read_bridge_line(core->ipc, line);
      // An outside server's call goes by what its run was given, found by its token.
      if (object_op(request) == outside_mcp_op) outside_token = request_token(*request);
      admitted = admit_bridge_request(core->ipc, request);
      if (admitted && *admitted) run_reach.emplace(*core, **admitted);
    }
    if (too_long) {
      reply = error_reply("request too long");
    } else if (!admitted) {
      reply = error_reply(admitted.error());
    } else {
      rewrite_task(*core, request);
      auto family = async_family(request);
      auto op = object_op(request);
      if (op && *op == outside_mcp_op) {
        // The call may wait for the owner, then for the server: while the connection is watched.
        auto served = co_await serve_outside_request(socket, reader.buffered(), core, *request,
                                                     std::move(outside_token));
        if (!served) break;
        reply = std::move(*served);
      } else if (op && *op == "computer") {
        if (auto fits = check_computer_request(*request); !fits) {
          reply = error_reply(fits.error());
        } else {
          // A computer call runs while the connection is watched: a client that leaves gets no reply.
          auto served = co_await serve_computer_call(socket, reader.buffered(), core, *request);
          if (!served) break;
          reply = std::move(*served);
        }
      } else if (op && approvals::is_heavy_build_op(*op)) {
        // The lock's owner is named from the peer, found in the process tree: off the task.
        auto peer = peer_pid(socket.native_handle());
        auto job = [&] { return json::write(approvals::answer_heavy_build_request(*request, peer)); };
        auto done = co_await rt::run_blocking(std::move(job));
        reply = done ? std::move(*done) : error_reply("request failed");
      } else if (op && cloud::is_swarm_op(*op)) {
        // Spawn, status and integrate wait for git and merges: other lines go on meanwhile.
        auto swarm = answer_swarm_line(core, *request);
        reply = json::write(co_await std::move(swarm));
      } else if (family == AsyncFamily::goal || family == AsyncFamily::agent_op || family == AsyncFamily::team) {
        // These work the database at length: off the connection's task.
        auto job = [&] { return route_parsed_request(*core, request); };
        auto done = co_await rt::run_blocking(std::move(job));
        reply = done ? std::move(*done) : error_reply("request failed");
      } else if (family == AsyncFamily::wait) {
        auto wait = approvals::wait_request_from(*request);
        if (!wait) {
          reply = error_reply(wait.error());
        } else {
          auto served = co_await serve_wait_request(socket, reader.buffered(), core, *wait);
          if (!served) break;  // the client left while it waited: no reply
          reply = std::move(*served);
        }
      } else {
        reply = route_parsed_request(*core, request);
      }
    }
    // Judged now: the agent's next call, which may come the moment the reply is read, is its own.
    run_reach.reset();
    reply.push_back('\n');
    boost::system::error_code at_once_ec;
    std::size_t done = async::write_at_once(socket, reply, at_once_ec);
    if (at_once_ec) break;
    if (done < reply.size()) {
      auto rest = asio::buffer(reply.data() + done, reply.size() - done);
      auto [ec, n] = co_await asio::async_write(socket, rest, tuple_awaitable);
      if (ec || n != reply.size() - done) break;
    }
    if (too_long) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(LocalSocket::shutdown_send, ignored);
}

}  // namespace pellakin::ipc

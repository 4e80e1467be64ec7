#include "engine/src/mcp/outside_stdio.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/mcp/outside_calls.hpp"
#include "engine/src/mcp/probe.hpp"

namespace pellakin::mcp {

OutsideStdioServer::OutsideStdioServer(McpServer server, process::Command start)
    : server_(std::move(server)), start_(std::move(start)) {}

OutsideStdioServer::~OutsideStdioServer() { stop(); }

void OutsideStdioServer::stop() {
  stopped_ = true;
  std::lock_guard held(group_lock_);
  // Still unreaped (only `drop` reaps, after clearing the group under this lock): no stranger.
  if (group_ > 0) process::kill_process_group(group_);
}

bool OutsideStdioServer::running() {
  std::lock_guard held(group_lock_);
  return group_ > 0;
}

void OutsideStdioServer::drop() {
  {
    std::lock_guard held(group_lock_);
    group_ = 0;
  }
  transport_.reset();
}

Result<McpStdioTransport*> OutsideStdioServer::started(Deadline deadline) {
  if (transport_) return &*transport_;
  if (stopped_) return fail("The run has ended");
  process::Command command = start_;
  command.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null).new_process_group(true);
  auto child = command.spawn();
  if (!child) return failf("Could not start the server: {}", child.error());
  if (!child->stdin_pipe() || !child->stdout_pipe()) return fail("Could not start the server");
  {
    std::lock_guard held(group_lock_);
    group_ = child->pgid() > 0 ? child->pgid() : child->pid();
  }
  transport_.emplace(std::move(*child));
  // A stop that came while it started finds the group above.
  if (stopped_) {
    drop();
    return fail("The run has ended");
  }
  auto init = transport_->request(mcp_initialize(), deadline);
  Result<Json> ready = init ? mcp_reply_result(*init) : Result<Json>(std::unexpected(init.error()));
  if (ready) {
    if (auto sent = transport_->notify(mcp_initialized_notification()); !sent) ready = std::unexpected(sent.error());
  }
  if (!ready) {
    drop();
    return std::unexpected(ready.error());
  }
  return &*transport_;
}

template <class Work>
Result<Json> OutsideStdioServer::in_session(std::chrono::seconds limit, Work work) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::lock_guard held(use_);
  auto outcome = [&]() -> Result<Json> {
    auto transport = started(deadline);
    if (!transport) return std::unexpected(transport.error());
    auto ask = [&](const Json& request) -> Result<Json> {
      auto reply = (*transport)->request(request, deadline);
      if (!reply) return std::unexpected(reply.error());
      return mcp_reply_result(*reply);
    };
    return work(ask);
  }();
  // A program that failed to answer may answer late or not at all: the next use starts anew.
  if (!outcome && !outcome.error().starts_with("The server refused")) drop();
  if (!outcome) return fail(scrub_probe_error(server_, outcome.error()));
  return outcome;
}

Result<Json> OutsideStdioServer::list_tools(std::chrono::seconds limit) {
  return in_session(limit, [&](const auto& ask) { return gather_tool_pages(ask); });
}

Result<Json> OutsideStdioServer::call_tool(std::string_view tool, const Json& arguments, std::chrono::seconds limit) {
  return in_session(limit, [&](const auto& ask) -> Result<Json> {
    auto result = ask(tool_call_request(next_id_++, tool, arguments));
    if (!result) return std::unexpected(result.error());
    if (!result->is_object()) return fail("The server sent no result");
    return std::move(*result);
  });
}

}  // namespace pellakin::mcp

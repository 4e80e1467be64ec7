#include "engine/src/ipc/computer_family.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/computer/action_runner.hpp"
#include "engine/src/computer/tool_entry.hpp"
#include "engine/src/computer/tool_states.hpp"
#include "engine/src/dispatch_args/request_members.hpp"
#include "engine/src/ipc/client_watch.hpp"
#include "engine/src/ipc/request.hpp"

namespace pellakin::ipc {
namespace {

constexpr auto kModelTimeWindow = std::chrono::seconds(600);

computer::ComputerCall computer_call_of(const Json& object) {
  computer::ComputerCall call;
  call.agent = object["agent"].get<std::string>();
  call.tool = object["tool"].get<std::string>();
  auto args = object.find("args");
  call.args = args == object.end() ? Json() : *args;
  auto task = object.find("task");
  if (task != object.end() && !task->is_null()) call.task = json_int64(*task);
  return call;
}

}  // namespace

Status check_computer_request(const Json& object) {
  const dispatch::RequestMembers members(object, "computer");
  if (auto agent = members.text("agent"); !agent) return std::unexpected(agent.error());
  if (auto tool = members.text("tool"); !tool) return std::unexpected(tool.error());
  if (auto task = members.opt_i64("task"); !task) return std::unexpected(task.error());
  return {};
}

rt::Task<std::optional<std::string>> serve_computer_call(LocalSocket& socket, bool input_buffered,
                                                         const core::CorePtr& core, const Json& request) {
  computer::ComputerCall call = computer_call_of(request);
  const auto now = std::chrono::steady_clock::now();
  computer::with_agent_state(*core, call.agent, [&](computer::AgentComputerState& s) {
    s.idle_before_ms.reset();
    if (s.last_reply_at && now - *s.last_reply_at <= kModelTimeWindow) s.idle_before_ms = computer::elapsed_ms(*s.last_reply_at, now);
  });
  auto pending = std::make_shared<std::atomic<int64_t>>(0);
  auto watch = std::make_shared<ClientWatch>();
  if (input_buffered) {
    watch->finished = true;
  } else {
    auto expire = [core, pending] {
      if (int64_t id = pending->load(); id >= 1)
        approvals::expire_approvals(*core, approvals::ApprovalFilter::approval(id));
    };
    rt::spawn_on(socket.get_executor(), watch_client(socket, watch, std::move(expire)));
  }
  const std::string agent = call.agent;
  computer::install_agent_stopper([](core::Core& c, std::string_view agent_id, std::string_view reason) {
    agent::stop_agent(c, std::string(agent_id), reason);
  });
  auto running = computer::handle_computer_tool(core, std::move(call), pending);
  auto outcome = co_await std::move(running);
  auto ending = end_client_watch(socket, watch);
  co_await std::move(ending);
  if (watch->gone) co_return std::nullopt;
  computer::with_agent_state(*core, agent, [](computer::AgentComputerState& s) {
    s.last_reply_at = std::chrono::steady_clock::now();
    s.idle_before_ms.reset();
  });
  Json reply = Json::object();
  if (outcome) reply["result"] = std::move(*outcome);
  else reply["error"] = outcome.error();
  co_return json::write(reply);
}

}  // namespace pellakin::ipc

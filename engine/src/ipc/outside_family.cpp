#include "engine/src/ipc/outside_family.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/request_members.hpp"
#include "engine/src/ipc/bridge_tokens.hpp"
#include "engine/src/ipc/client_watch.hpp"
#include "engine/src/ipc/wait_family.hpp"
#include "engine/src/mcp/outside_calls.hpp"
#include "engine/src/mcp/outside_stdio.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::ipc {
namespace {

std::string error_line(std::string_view text) { return json::write(Json{{"error", text}}); }

std::string result_line(const Result<Json>& outcome) {
  if (!outcome) return error_line(outcome.error());
  return json::write(Json{{"result", *outcome}});
}

// The run's server of that name, its modes as the agent's grant has them now, and the address
// and headers resolved at the run's launch, or the program the engine runs for it.
struct RunServer {
  mcp::McpServer record;
  std::shared_ptr<mcp::OutsideStdioServer> program;  // a stdio server's; none for HTTP
};

Result<RunServer> run_server(core::Core& core, const core::BridgeIdentity& identity, std::string_view name) {
  const std::string key(name);
  auto http = identity.outside_servers.find(key);
  auto stdio = identity.outside_stdio_servers.find(key);
  if (http == identity.outside_servers.end() && stdio == identity.outside_stdio_servers.end())
    return fail("Unknown MCP server");
  auto servers = core.with_db(
      [&](sqlite::Database& db) { return mcp::load_agent_mcp_servers_locked(db, identity.agent_id); });
  if (!servers) return fail("The agent's MCP servers could not be read");
  for (auto& s : *servers) {
    if (s.name != name) continue;
    if (http != identity.outside_servers.end() && s.kind == "http") {
      s.url = http->second.url;
      s.headers = http->second.headers;
      return RunServer{std::move(s), nullptr};
    }
    if (stdio != identity.outside_stdio_servers.end() && s.kind == "stdio") return RunServer{std::move(s), stdio->second};
  }
  return fail("Unknown MCP server");
}

// True when the owner allowed the call through the permission path.
bool allowed(const std::string& reply) {
  auto parsed = json::parse(reply);
  if (!parsed || !parsed->is_object()) return false;
  auto result = parsed->find("result");
  return result != parsed->end() && result->is_object() && result->value("behavior", "") == "allow";
}

std::string denial(const std::string& reply) {
  auto parsed = json::parse(reply);
  if (parsed && parsed->is_object()) {
    if (auto error = parsed->find("error"); error != parsed->end() && error->is_string()) return error->get<std::string>();
    if (auto result = parsed->find("result"); result != parsed->end() && result->is_object())
      return result->value("message", std::string("The user denied this tool call"));
  }
  return "The user denied this tool call";
}

}  // namespace

rt::Task<std::optional<std::string>> serve_outside_request(LocalSocket& socket, bool input_buffered,
                                                           const core::CorePtr& core, const Json& request,
                                                           std::optional<std::string> token) {
  auto identity = token ? token_identity(core->ipc, *token) : std::nullopt;
  if (!identity) co_return error_line("refused: the request carries no bridge token");
  const dispatch::RequestMembers members(request, outside_mcp_op);
  auto server_name = members.text("server");
  auto method = members.text("method");
  auto task = members.opt_i64("task");
  if (!server_name) co_return error_line(server_name.error());
  if (!method) co_return error_line(method.error());
  if (!task) co_return error_line(task.error());
  auto server = run_server(*core, *identity, *server_name);
  if (!server) co_return error_line(server.error());

  if (*method == "tools/list") {
    // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
    auto listing = rt::run_blocking([s = std::move(*server)] {
      return s.program ? s.program->list_tools(mcp::outside_list_limit) : mcp::list_outside_tools(s.record);
    });
    auto listed = co_await std::move(listing);
    co_return result_line(listed);
  }
  if (*method != "tools/call") co_return error_line("invalid method");
  const Json* params = members.find("params");
  const Json* name = params && params->is_object() && params->contains("name") ? &(*params)["name"] : nullptr;
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
    co_return error_line(members.wrong("params", "it names no tool"));
  const std::string tool = name->get<std::string>();
  Json arguments = params->value("arguments", Json::object());
  if (!arguments.is_object()) co_return error_line(members.wrong("params", "its arguments are no object"));

  switch (mcp::judge_outside_call(server->record, tool)) {
    case mcp::OutsideCall::refused:
      co_return error_line(mcp::outside_call_refused(server->record, tool));
    case mcp::OutsideCall::ask_owner: {
      // The agent program's own prompt path, the same card and answer (kept here: the wait
      // holds it by reference).
      const approvals::WaitRequest prompt =
          approvals::PermissionPrompt{identity->agent_id, mcp::outside_tool_name(server->record, tool), arguments, *task};
      auto waiting = serve_wait_request(socket, input_buffered, core, prompt);
      auto answer = co_await std::move(waiting);
      if (!answer) co_return std::nullopt;
      if (!allowed(*answer)) co_return error_line(denial(*answer));
      // The run may have ended, or the grant or the modes changed, while the owner was asked.
      auto still = token_identity(core->ipc, *token);
      if (!still) co_return error_line("refused: the bridge token is unknown or its run has ended");
      auto now = run_server(*core, *still, *server_name);
      if (!now) co_return error_line(now.error());
      if (mcp::judge_outside_call(now->record, tool) == mcp::OutsideCall::refused)
        co_return error_line(mcp::outside_call_refused(now->record, tool));
      server = std::move(now);
      break;
    }
    case mcp::OutsideCall::call:
      break;
  }
  // A bridge that leaves (its run cancelled the call, or ended) takes the call with it: the
  // server's connection is closed, rather than held to the call's bound for nobody.
  auto cancel = std::make_shared<mcp::CallCancel>();
  auto watch = std::make_shared<ClientWatch>();
  if (input_buffered) watch->finished = true;
  else rt::spawn_on(socket.get_executor(), watch_client(socket, watch, [cancel] { cancel->cancel(); }));
  auto calling = rt::run_blocking([s = std::move(*server), tool, arguments = std::move(arguments), cancel] {
    return s.program ? s.program->call_tool(tool, arguments, mcp::outside_call_limit)
                     : mcp::call_outside_tool(s.record, tool, arguments, mcp::outside_call_limit, cancel.get());
  });
  auto called = co_await std::move(calling);
  auto ending = end_client_watch(socket, watch);
  co_await std::move(ending);
  if (watch->gone) co_return std::nullopt;
  co_return result_line(called);
}

}  // namespace pellakin::ipc

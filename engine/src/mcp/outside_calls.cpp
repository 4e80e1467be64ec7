#include "engine/src/mcp/outside_calls.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "engine/src/mcp/http_session.hpp"
#include "engine/src/mcp/probe.hpp"
#include "engine/src/mcp/tool_modes.hpp"

namespace pellakin::mcp {
namespace {

// A fresh session each time: `initialize`, its notification, then `work` on the session.
template <class Work>
Result<Json> in_session(const McpServer& server, std::chrono::seconds limit, const CallCancel* cancel, Work work) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  McpHttpSession session(server, static_cast<int>(limit.count()), cancel);
  auto outcome = [&]() -> Result<Json> {
    auto init = session.request(mcp_initialize(), deadline);
    if (!init) return std::unexpected(init.error());
    if (auto sent = session.notify(mcp_initialized_notification(), deadline); !sent)
      return std::unexpected(sent.error());
    return work(session, deadline);
  }();
  if (!outcome) return fail(scrub_probe_error(server, outcome.error()));
  return outcome;
}

}  // namespace

bool served_through_engine(const McpServer& server) {
  if (server.kind == "http") return true;
  return std::any_of(server.env.begin(), server.env.end(), [](const auto& entry) { return !entry.second.empty(); });
}

std::string outside_tool_name(const McpServer& server, std::string_view tool) {
  return fmt::format("mcp__{}__{}", server.name, sanitize_tool_name(tool));
}

OutsideCall judge_outside_call(const McpServer& server, std::string_view tool) {
  // The engine has the tool's own name: a mode set for exactly it decides before look-alikes.
  std::optional<std::string> mode;
  if (auto exact = server.tool_modes.find(std::string(tool)); exact != server.tool_modes.end()) mode = exact->second;
  else if (auto match = match_mcp_tool(outside_tool_name(server, tool), server)) mode = match->mode;
  if (mode == "deny") return OutsideCall::refused;
  if (mode == "allow") return OutsideCall::call;
  if (mode) return OutsideCall::ask_owner;  // a mode this engine does not know never allows
  return server.tools == "allow" ? OutsideCall::call : OutsideCall::ask_owner;
}

std::string outside_call_refused(const McpServer& server, std::string_view tool) {
  return fmt::format("{}.{} is denied in Pellakin's MCP settings.", server.name, tool);
}

Result<Json> gather_tool_pages(const std::function<Result<Json>(const Json& request)>& ask) {
  Json tools = Json::array();
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < max_tool_pages; ++page) {
    auto listed = ask(mcp_tools_list(static_cast<int64_t>(page) + 2, cursor));
    if (!listed) return std::unexpected(listed.error());
    if (!listed->is_object()) break;
    if (auto list = listed->find("tools"); list != listed->end() && list->is_array()) {
      for (const auto& t : *list) {
        auto name = t.is_object() ? t.find("name") : t.end();
        if (name != t.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) tools.push_back(t);
      }
    }
    auto next = listed->find("nextCursor");
    if (next == listed->end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    cursor = next->get<std::string>();
  }
  return Json{{"tools", std::move(tools)}};
}

Json tool_call_request(int64_t id, std::string_view tool, const Json& arguments) {
  Json params = Json::object();
  params["name"] = std::string(tool);
  params["arguments"] = arguments.is_object() ? arguments : Json::object();
  return mcp_request(id, "tools/call", std::move(params));
}

Result<Json> list_outside_tools(const McpServer& server, std::chrono::seconds limit) {
  return in_session(server, limit, nullptr, [](McpHttpSession& session, Deadline deadline) -> Result<Json> {
    return gather_tool_pages([&](const Json& request) { return session.request(request, deadline); });
  });
}

Result<Json> call_outside_tool(const McpServer& server, std::string_view tool, const Json& arguments,
                               std::chrono::seconds limit, const CallCancel* cancel) {
  return in_session(server, limit, cancel, [&](McpHttpSession& session, Deadline deadline) -> Result<Json> {
    auto result = session.request(tool_call_request(2, tool, arguments), deadline);
    if (!result) return std::unexpected(result.error());
    if (!result->is_object()) return fail("The server sent no result");
    return std::move(*result);
  });
}

}  // namespace pellakin::mcp

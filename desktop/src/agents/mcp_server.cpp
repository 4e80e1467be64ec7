#include "desktop/src/agents/mcp_server.hpp"

#include <cstdlib>
#include <istream>
#include <ostream>

#include "base/json/json.hpp"
#include "base/json/json_forms.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/agents/mcp_tools.hpp"
#include "desktop/src/platform/app_folders.hpp"
#include "desktop/src/time/zone_clock.hpp"
#include "versions.hpp"

namespace pellakin::desktop::agents {
namespace {

Json rpc_error(int code, const char* message, const Json& id) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Json rpc_result(const Json& id, Json result) { return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

Json tool_call_reply(const Json& id, const Json& params, const McpContext& context) {
  const Json none;
  const Json& name = params.is_object() && params.contains("name") ? params["name"] : none;
  const Json& arguments = params.is_object() && params.contains("arguments") ? params["arguments"] : none;
  const std::string tool = name.is_string() ? name.get<std::string>() : "";
  const bool agents = tool == "agents_summary" || tool == "agents.summary";
  if (!agents && tool != "time_summary" && tool != "time.summary") return rpc_error(-32602, "Unknown tool", id);
  if (!arguments.is_null() && !arguments.is_object()) return rpc_error(-32602, "arguments must be an object", id);
  auto value = run_time_tool(agents, arguments, context);
  if (!value && value.error().kind == ToolError::Kind::invalid_params)
    return rpc_error(-32602, value.error().text.c_str(), id);
  const std::string text = value ? json::write_pretty(*value) : value.error().text;
  return rpc_result(id, {{"content", Json::array({{{"text", text}, {"type", "text"}}})}, {"isError", !value}});
}

// One answer, or none for a notification.
std::optional<Json> answer_message(const std::string& line, const McpContext& context) {
  // A line of invalid UTF-8 is no JSON either: answered, so that the client never waits on it.
  if (!text::is_valid_utf8(line)) return rpc_error(-32700, "Parse error", nullptr);
  auto parsed = json::parse(line);
  if (!parsed) return rpc_error(-32700, "Parse error", nullptr);
  const Json& msg = *parsed;
  if (!msg.is_object()) return rpc_error(-32600, "Invalid Request", nullptr);
  auto id = msg.find("id");
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) {
    if (id == msg.end()) return std::nullopt;
    return rpc_error(-32600, "Invalid Request", *id);
  }
  if (id == msg.end()) return std::nullopt;
  const std::string name = *method;
  Json params = msg.contains("params") ? msg["params"] : Json(nullptr);
  if (name == "initialize") {
    return rpc_result(*id, {{"capabilities", {{"tools", Json::object()}}},
                            {"protocolVersion", json::mcp_protocol_version(params, "2025-06-18")},
                            {"serverInfo", {{"name", "corvessa-desktop"}, {"version", desktop_version}}}});
  }
  if (name == "ping") return rpc_result(*id, Json::object());
  if (name == "tools/list") return rpc_result(*id, {{"tools", tool_definitions()}});
  if (name == "tools/call") return tool_call_reply(*id, params, context);
  return rpc_error(-32601, "Method not found", *id);
}

// The next line without its "\n", at most json::max_mcp_line_bytes of it kept (`cut` says the
// rest was skipped); false at the end of the input or on a read error.
bool read_bounded_line(std::istream& in, std::string& line, bool& cut) {
  line.clear();
  cut = false;
  std::streambuf* buffer = in.rdbuf();
  bool any = false;
  while (true) {
    int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) return any;
    any = true;
    if (c == '\n') return true;
    if (line.size() < json::max_mcp_line_bytes) {
      line.push_back(static_cast<char>(c));
    } else {
      cut = true;
    }
  }
}

}  // namespace

McpContext mcp_context(const std::optional<std::string>& data_dir) {
  McpContext context;
  const char* home = std::getenv("HOME");
  context.home = home && text::is_valid_utf8(home) ? home : "";
  if (context.home.empty()) context.home = passwd_home_text();
  std::optional<std::filesystem::path> folder;
  if (data_dir) {
    folder = *data_dir;
  } else {
    folder = app_data_folder_for_home(context.home);
    if (!folder) folder = app_data_folder_for_home(passwd_home_text());
  }
  if (folder) {
    context.time_db = *folder / "time.db";
    context.settings_file = *folder / "time_settings.json";
  }
  auto clock = time::system_clock_new();
  context.zone = time::clock_zone_snapshot(*clock);
  context.today = time::local_day_of(*clock, clock->now_ms());
  return context;
}

void mcp_serve_stdio(const McpContext& context, std::istream& in, std::ostream& out) {
  std::string line;
  bool cut = false;
  while (read_bounded_line(in, line, cut)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!cut && line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    // A cut line is answered as the unreadable line it is, whatever its first bytes say.
    auto reply = cut ? std::optional<Json>(rpc_error(-32700, "Parse error", nullptr)) : answer_message(line, context);
    if (!reply) continue;
    out << json::write_sorted(*reply) << '\n';
    out.flush();
    if (!out) return;
  }
}

}  // namespace pellakin::desktop::agents

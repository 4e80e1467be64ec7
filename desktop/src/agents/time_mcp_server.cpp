#include "desktop/src/agents/time_mcp_server.hpp"

#include <cstdlib>
#include <istream>
#include <ostream>

#include "base/json/json.hpp"
#include "desktop/src/platform/app_folders.hpp"

namespace pellakin::desktop::agents {
namespace {

constexpr const char* kMcpVersion = "0.2.5";

Json rpc_error(int code, const char* message, const Json& id) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Json rpc_result(const Json& id, Json result) { return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

// One answer, or none for a notification.
std::optional<Json> answer_message(const std::string& line) {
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
    std::string version = "2025-06-18";
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string())
      version = params["protocolVersion"];
    return rpc_result(*id, {{"capabilities", {{"tools", Json::object()}}},
                            {"protocolVersion", version},
                            {"serverInfo", {{"name", "corvessa-desktop"}, {"version", kMcpVersion}}}});
  }
  if (name == "ping") return rpc_result(*id, Json::object());
  // The time tools join this list when the time data lands in this program.
  if (name == "tools/list") return rpc_result(*id, {{"tools", Json::array()}});
  if (name == "tools/call") return rpc_error(-32602, "Unknown tool", *id);
  return rpc_error(-32601, "Method not found", *id);
}

}  // namespace

McpTimePaths mcp_time_paths(const std::optional<std::string>& data_dir) {
  const char* home = std::getenv("HOME");
  McpTimePaths paths;
  paths.home = home ? home : "";
  std::filesystem::path folder;
  if (data_dir) {
    folder = *data_dir;
  } else {
    // Relative to the working folder when there is no home, as the server checks nothing.
    folder = app_data_folder().value_or("app.corvessa.desktop");
  }
  paths.time_db = folder / "time.db";
  paths.settings_file = folder / "time_settings.json";
  return paths;
}

void mcp_serve_stdio(const McpTimePaths&, std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    auto reply = answer_message(line);
    if (!reply) continue;
    out << json::write_sorted(*reply) << '\n';
    out.flush();
    if (!out) return;
  }
}

}  // namespace pellakin::desktop::agents

#include "engine/src/ipc/mcp_bridge.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "engine/src/ipc/bridge_client.hpp"
#include "engine/src/ipc/page_reader.hpp"
#include "engine/src/mcp/tool_defs.hpp"

namespace pellakin::ipc {
namespace {

Json engine_query(const BridgeOptions& options, const char* op) {
  Json request = Json::object();
  request["op"] = op;
  request["agent"] = options.agent;
  auto answer = bridge_engine_request(options.socket, mcp::request_with_task(request, options.task));
  return answer ? std::move(*answer) : Json(nullptr);
}

Json tool_list(const BridgeOptions& options) {
  Json list = mcp::core_tool_defs(options.tools);
  auto append = [&](const Json& more) {
    if (!list.is_array() || !more.is_array()) return;
    for (const auto& def : more) list.push_back(def);
  };
  if (engine_query(options, "swarm_enabled") == Json(true)) append(mcp::swarm_tool_defs());
  if (engine_query(options, "telegram_enabled") == Json(true)) append(Json::array({telegram_post_def()}));
  Json goal = engine_query(options, "goal_enabled");
  if (goal == "single" || goal == "batch") append(mcp::goal_tool_defs(goal.get_ref<const std::string&>()));
  if (page_reader_path()) append(Json::array({read_page_def()}));
  Json result = Json::object();
  result["tools"] = std::move(list);
  return result;
}

// `approve` under --ask answers the agent program's permission prompt: always a decision.
Json permission_decision(const Result<Json>& outcome, const Json& params) {
  Json decision = Json::object();
  if (outcome && outcome->is_object()) {
    auto behavior = outcome->find("behavior");
    if (behavior != outcome->end() && *behavior == "allow") {
      decision["behavior"] = "allow";
      Json input = Json::object();
      auto args = params.find("arguments");
      if (args != params.end() && args->is_object()) {
        auto in = args->find("input");
        if (in != args->end() && in->is_object()) input = *in;
      }
      decision["updatedInput"] = std::move(input);
      return decision;
    }
    if (behavior != outcome->end()) return *outcome;
  }
  decision["behavior"] = "deny";
  decision["message"] = outcome ? std::string("Pellakin sent no decision") : outcome.error();
  return decision;
}

Json tool_call(const BridgeOptions& options, const Json& params) {
  const Json* name = nullptr;
  if (params.is_object()) {
    auto it = params.find("name");
    if (it != params.end()) name = &*it;
  }
  if (name && *name == "read_page") {
    const auto& program = page_reader_path();
    if (!program) return mcp::tool_result_content(fail("read_page is not available here"));
    Result<std::string> page = run_page_reader(params, *program);
    return mcp::tool_result_content(page ? Result<Json>(Json(std::move(*page))) : fail(page.error()));
  }
  Result<Json> outcome = mcp::tool_call_request(options.agent, options.tools, params);
  if (outcome) outcome = bridge_engine_request(options.socket, mcp::request_with_task(*outcome, options.task));
  if (options.tools.ask && name && *name == "approve") {
    return mcp::tool_result_content(Result<Json>(permission_decision(outcome, params)));
  }
  return mcp::tool_result_content(outcome);
}

Json initialize_result(const Json& params) {
  Json result = Json::object();
  std::string version = "2025-03-26";
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) version = it->get<std::string>();
  }
  result["protocolVersion"] = version;
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  result["capabilities"] = std::move(capabilities);
  Json info = Json::object();
  info["name"] = "pellakin";
  info["version"] = "0.1.0";
  result["serverInfo"] = std::move(info);
  return result;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fs::errno_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Json telegram_post_def() {
  return mcp::tool_definition(
      "telegram_post",
      "Post a message on your own to the user's paired Telegram chat, for example a routine summary or a finished "
      "long task. Not needed to answer a message that came from Telegram: that answer goes back by itself. "
      "Optionally attach one file of your workspace. At most 4000 characters and 10 posts per 10 minutes; secrets "
      "are hidden.",
      {{"content", "string", "The message text"},
       {"path", "string", "Optional file to attach, relative to your workspace (20MB at most)"}},
      {"content"});
}

Json read_page_def() {
  return mcp::tool_definition(
      "read_page",
      "Read a web page as a browser shows it, after its JavaScript ran, as Markdown. It answers with the first 6,000 "
      "characters and says how to read on: pass `offset` for the next part, or a larger `max_chars` (up to 60,000) "
      "only when the whole page is needed. Use it only when the page must be rendered: WebFetch, a Composio scraper "
      "or the site's own API came back empty or with a page built by JavaScript. Public pages only: private and "
      "local addresses are refused.",
      {{"url", "string", "http or https address"},
       {"max_chars", "integer", "Characters to return, 500 to 60000. Default 6000."},
       {"offset", "integer", "Characters to skip from the start of the page, to read on. Default 0."}},
      {"url"});
}

std::optional<std::string> bridge_answer(std::string_view line, const BridgeOptions& options) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& message = *parsed;
  auto id = message.find("id");
  if (id == message.end() || id->is_null()) return std::nullopt;
  auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string()) return std::nullopt;
  const std::string& method = method_it->get_ref<const std::string&>();
  auto params_it = message.find("params");
  Json params = params_it == message.end() ? Json(nullptr) : *params_it;

  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = *id;
  if (method == "initialize") {
    answer["result"] = initialize_result(params);
  } else if (method == "ping") {
    answer["result"] = Json::object();
  } else if (method == "tools/list") {
    answer["result"] = tool_list(options);
  } else if (method == "tools/call") {
    answer["result"] = tool_call(options, params);
  } else {
    Json error = Json::object();
    error["code"] = -32601;
    error["message"] = "Method not found";
    answer["error"] = std::move(error);
  }
  return json::write_sorted(answer);
}

Result<void> mcp_bridge(int in_fd, int out_fd, const BridgeOptions& options) {
  std::string line;  // the line being collected, at most max_bridge_line bytes
  bool discarding = false;
  std::vector<char> chunk(64 * 1024);
  auto serve = [&](std::string_view text) -> Status {
    auto answer = bridge_answer(text, options);
    if (!answer) return {};
    *answer += '\n';
    return write_all(out_fd, *answer);
  };
  while (true) {
    ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::errno_text(errno));
    if (n == 0) break;
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      std::size_t nl = got.find('\n');
      std::string_view piece = got.substr(0, nl);
      if (!discarding) {
        std::size_t room = max_bridge_line - line.size();
        line.append(piece.substr(0, std::min(room, piece.size())));
        if (piece.size() > room) discarding = true;
      }
      if (nl == std::string_view::npos) break;
      got.remove_prefix(nl + 1);
      if (auto r = serve(line); !r) return r;
      line.clear();
      discarding = false;
    }
  }
  if (!line.empty()) {
    if (auto r = serve(line); !r) return r;
  }
  return {};
}

}  // namespace pellakin::ipc

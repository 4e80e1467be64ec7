#include "engine/src/mcp/probe.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/mcp/http_session.hpp"
#include "engine/src/mcp/stdio_transport.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// How one message is exchanged: a request awaits its reply, a notification only goes out.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Json> request(const Json& message, Deadline deadline) = 0;
  virtual Status notify(const Json& message, Deadline deadline) = 0;
};

// A program on standard input and output, one JSON-RPC message per line.
class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(process::Child child) : io_(std::move(child)) {}
  Result<Json> request(const Json& message, Deadline deadline) override { return io_.request(message, deadline); }
  Status notify(const Json& message, Deadline) override { return io_.notify(message); }

 private:
  McpStdioTransport io_;
};

class HttpTransport final : public Transport {
 public:
  HttpTransport(const McpServer& server, int limit_seconds) : session_(server, limit_seconds) {}

  Result<Json> request(const Json& message, Deadline deadline) override {
    auto result = session_.request(message, deadline);
    if (!result) return std::unexpected(result.error());
    return Json{{"result", std::move(*result)}};
  }
  Status notify(const Json& message, Deadline deadline) override { return session_.notify(message, deadline); }

 private:
  McpHttpSession session_;
};

// The process layer's error names the program whole; repeated here it is quoted short.
std::string spawn_error(std::string_view program, std::string error) {
  if (program.size() > text::quoted_value_max && error.starts_with(program))
    error.replace(0, program.size(), text::quoted_value(program));
  return error;
}

Result<std::unique_ptr<Transport>> start_stdio(const McpServer& server, const std::filesystem::path& workdir) {
  // A row saved before these checks may hold what no program starts with: named, not the kernel's words.
  if (auto ok = check_server_program(server); !ok) return failf("Could not start the server: {}", ok.error());
  const std::string& path = rt::discover_login_path();
  const std::string named = server.command.value_or("");
  // Never a bare name: the start's own lookup could find what a run made since. A name with a
  // folder is the user's path, started as it stands (a relative one from the server's folder).
  auto found = core::found_user_program(named, path);
  if (!found && named.find('/') == std::string::npos)
    return failf("Could not start the server: {}", spawn_error(named, found.error()));
  const std::string program = found ? *found : named;
  process::Command command(program);
  rt::scrub_child_env(command);
  command.env("PATH", path);
  for (const auto& [name, value] : server.env) command.env(name, value);
  command.args(server.args)
      .cwd(workdir.string())
      .std_in(process::Stdio::pipe)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::null)
      .new_process_group(true);
  auto child = command.spawn();
  if (!child) return failf("Could not start the server: {}", spawn_error(program, child.error()));
  if (!child->stdin_pipe() || !child->stdout_pipe()) {
    child->kill();
    return fail("Could not start the server");
  }
  return std::unique_ptr<Transport>(std::make_unique<StdioTransport>(std::move(*child)));
}

// initialize, the notification, then the pages; the answer on success.
Result<McpProbeResult> exchange(Transport& transport, Deadline deadline) {
  auto init = transport.request(mcp_initialize(), deadline);
  if (!init) return std::unexpected(init.error());
  auto init_result = mcp_reply_result(*init);
  if (!init_result) return std::unexpected(init_result.error());
  if (auto sent = transport.notify(mcp_initialized_notification(), deadline); !sent)
    return std::unexpected(sent.error());
  McpProbeResult result;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < max_tool_pages; ++page) {
    auto reply = transport.request(mcp_tools_list(static_cast<int64_t>(page) + 2, cursor), deadline);
    if (!reply) return std::unexpected(reply.error());
    auto listed = mcp_reply_result(*reply);
    if (!listed) return std::unexpected(listed.error());
    cursor = mcp_parse_tools(*listed, result.tools);
    if (!cursor) break;
  }
  result.ok = true;
  result.server_name = mcp_server_name(*init_result);
  return result;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

}  // namespace

Json probe_result_json(const McpProbeResult& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  out["error"] = r.error ? Json(*r.error) : Json(nullptr);
  out["serverName"] = r.server_name ? Json(*r.server_name) : Json(nullptr);
  Json tools = Json::array();
  for (const auto& t : r.tools) {
    Json tool = Json::object();
    tool["name"] = t.name;
    tool["description"] = t.description;
    tools.push_back(std::move(tool));
  }
  out["tools"] = std::move(tools);
  return out;
}

Json mcp_request(int64_t id, std::string_view method, Json params) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["method"] = std::string(method);
  out["params"] = std::move(params);
  return out;
}

Json mcp_initialize() {
  Json params = Json::object();
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "pellakin"}, {"version", "0.1.0"}};
  params["protocolVersion"] = "2025-06-18";
  return mcp_request(1, "initialize", std::move(params));
}

Json mcp_initialized_notification() { return Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}; }

Json mcp_tools_list(int64_t id, const std::optional<std::string>& cursor) {
  Json params = Json::object();
  if (cursor) params["cursor"] = *cursor;
  return mcp_request(id, "tools/list", std::move(params));
}

Result<Json> mcp_reply_result(const Json& reply) {
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end()) {
      std::string message = "unknown error";
      if (error->is_object()) {
        auto m = error->find("message");
        if (m != error->end() && m->is_string()) message = m->get<std::string>();
      }
      return failf("The server refused: {}", message);
    }
    if (auto result = reply.find("result"); result != reply.end()) return *result;
  }
  return fail("The server sent no result");
}

Result<std::pair<Json, std::optional<std::string>>> mcp_http_reply(const McpHttpResponse& response) {
  if (response.status >= 300) return failf("The server answered HTTP {}", response.status);
  Json reply;
  if (response.reply) {
    reply = *response.reply;
  } else {
    auto whole = json::parse(response.body);
    if (!whole) return fail("The server sent an unreadable reply");
    reply = std::move(*whole);
  }
  auto result = mcp_reply_result(reply);
  if (!result) return std::unexpected(result.error());
  return std::pair{std::move(*result), response.session_id};
}

std::optional<std::string> mcp_parse_tools(const Json& result, std::vector<McpToolInfo>& tools) {
  if (!result.is_object()) return std::nullopt;
  if (auto list = result.find("tools"); list != result.end() && list->is_array()) {
    for (const auto& t : *list) {
      if (!t.is_object()) continue;
      auto name = t.find("name");
      if (name == t.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
      McpToolInfo info{name->get<std::string>(), {}};
      if (auto d = t.find("description"); d != t.end() && d->is_string()) {
        info.description = text::truncate_bytes(d->get_ref<const std::string&>(), max_tool_description);
      }
      tools.push_back(std::move(info));
    }
  }
  auto next = result.find("nextCursor");
  if (next == result.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) return std::nullopt;
  return next->get<std::string>();
}

std::optional<std::string> mcp_server_name(const Json& initialize_result) {
  if (!initialize_result.is_object()) return std::nullopt;
  auto info = initialize_result.find("serverInfo");
  if (info == initialize_result.end() || !info->is_object()) return std::nullopt;
  auto name = info->find("name");
  if (name == info->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::string scrub_probe_error(const McpServer& server, std::string text) {
  for (const auto& [name, value] : server.env) replace_all(text, value, "[REDACTED]");
  for (const auto& [name, value] : server.headers) {
    replace_all(text, value, "[REDACTED]");
    // "Bearer KEY": a server that names the key it got names it without the scheme. A short
    // word after a space is no key, and scrubbing it would garble the text.
    auto space = value.find(' ');
    if (space != std::string::npos && value.size() - space - 1 >= 8) replace_all(text, value.substr(space + 1), "[REDACTED]");
  }
  if (server.url) {
    auto q = server.url->find('?');
    if (q != std::string::npos && q + 1 < server.url->size()) replace_all(text, server.url->substr(q + 1), "[REDACTED]");
  }
  return rt::redact_secrets(text);
}

McpProbeResult probe_server(const McpServer& server, const std::filesystem::path& workdir,
                            std::chrono::milliseconds limit) {
  McpProbeResult failed;
  auto finish = [&](const std::string& error) {
    failed.error = scrub_probe_error(server, error);
    return failed;
  };
  std::unique_ptr<Transport> transport;
  if (server.kind == "http") {
    int seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    transport = std::make_unique<HttpTransport>(server, seconds);
  } else {
    auto started = start_stdio(server, workdir);
    if (!started) return finish(started.error());
    transport = std::move(*started);
  }
  // One limit for the whole exchange, from the moment the program runs.
  Deadline deadline = Clock::now() + limit;
  auto result = exchange(*transport, deadline);
  if (!result) return finish(result.error());
  return std::move(*result);
}

}  // namespace pellakin::mcp

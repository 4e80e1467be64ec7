#include "engine/src/connector_sync/transport.hpp"

#include <fmt/format.h>

#include "base/process/async.hpp"
#include "base/process/curl_input.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/mcp/http_client.hpp"
#include "engine/src/rt/child_env.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::connector {
namespace {

// curl's own limit is 30 s; this one also covers a curl that never ends.
constexpr auto call_deadline = std::chrono::seconds(35);

std::string call_url(const ConnectorTransport& transport, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/api/v1/{}", transport.base_url, path);
}

std::string config_line(std::string_view key, std::string_view value) {
  return fmt::format("{} = {}\n", key, process::escape_curl_config_value(value));
}

}  // namespace

std::string connector_curl_config(const ConnectorTransport& transport, std::string_view path) {
  return config_line("url", call_url(transport, path)) + config_line("request", "POST") +
         config_line("header", "Accept: application/json") + config_line("header", "Content-Type: application/json") +
         config_line("header", "Authorization: Bearer " + transport.runner_token);
}

std::vector<std::string> connector_curl_args(std::string_view url) {
  return {"-q",         "-sS", "-i", "--proto", url.starts_with("https://") ? "=https" : "=http",
          "--noproxy",  "127.0.0.1,localhost,::1", "--max-time", "30", "-K", "-"};
}

rt::Task<Result<HttpReply>> connector_http_call(const ConnectorTransport& transport, std::string_view path,
                                                std::string body) {
  const std::string& token = transport.runner_token;
  auto curl = core::find_user_program("curl", transport.child_path);
  if (!curl) co_return fail("the connector needs curl, which was not found");

  process::Command command(*curl);
  command.args(connector_curl_args(call_url(transport, path)));
  rt::scrub_child_env(command);
  rt::strip_service_env(command);
  command.env("PATH", rt::discover_login_path()).die_with_parent();
  process::CurlInput input{connector_curl_config(transport, path), std::move(body)};
  process::RunOptions options = process::curl_run_options(input);
  options.timeout = call_deadline;
  options.max_output = max_reply_bytes + 1;

  auto ran = co_await process::run_async(std::move(command), std::move(options));
  if (!ran) co_return fail(redact_token(fmt::format("could not start curl: {}", ran.error()), token));
  if (ran->timed_out) co_return fail("the server did not answer in time");
  if (ran->out.size() > max_reply_bytes) co_return fail("the reply is too long");
  if (ran->out.empty()) {
    auto said = text::trim(ran->err);
    if (said.empty()) co_return fail("could not reach the server");
    co_return fail(redact_token(fmt::format("could not reach the server: {}", said), token));
  }
  auto head = rt::split_http_head(ran->out);
  if (!head) co_return fail("the server sent an unreadable reply");
  co_return HttpReply{head->status, std::string(head->rest)};
}

std::string redact_token(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto found = text.find(token, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out += "[REDACTED]";
    at = found + token.size();
  }
  out.append(text.substr(at));
  return out;
}

void connector_log(const ConnectorState& state, std::string_view text) {
  if (state.log && *state.log) (*state.log)(redact_token(text, state.runner_token));
}

void connector_warn(ConnectorState& state, std::string_view context, std::string_view text) {
  auto line = fmt::format("connector: {}: {}", context, text);
  if (!state.warned_lines.insert(line).second) return;
  connector_log(state, line);
}

}  // namespace pellakin::connector

#include "engine/src/connector_sync/runtime_call.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace pellakin::connector {
namespace {

// A repeated key keeps its last value; anything that is not JSON is null.
Json lenient_parse(std::string_view body) {
  auto value = json::parse_lenient(body);
  return value ? std::move(*value) : Json();
}

std::string service_message(const Json& body) {
  if (!body.is_object()) return {};
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return {};
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return {};
  auto trimmed = text::trim(message->get_ref<const std::string&>());
  if (text::char_count(trimmed) <= 200) return std::string(trimmed);
  return text::copy_n_chars(trimmed, 200) + "\u2026";
}

RuntimeCallError failed(std::string text) { return RuntimeCallError{RuntimeCallError::Failed{std::move(text)}}; }

}  // namespace

std::string RuntimeCallError::text() const {
  if (auto* r = std::get_if<Refused>(&kind)) return fmt::format("HTTP {}", r->status);
  return std::get<Failed>(kind).text;
}

RuntimeResult read_runtime_reply(const HttpReply& reply, std::string_view token) {
  if (reply.status == 401 || reply.status == 403) {
    return std::unexpected(RuntimeCallError{RuntimeCallError::Refused{reply.status}});
  }
  Json body = lenient_parse(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    return std::unexpected(failed(redact_token(fmt::format("HTTP {} {}", reply.status, service_message(body)), token)));
  }
  // A 2xx answer that is not the service's JSON envelope (a proxy's page, a cut body) was not
  // the service's: read as an empty one, a report would count as taken and be forgotten.
  if (!body.is_object()) return std::unexpected(failed("the server sent an unreadable reply"));
  if (auto ok = body.find("ok"); ok != body.end() && ok->is_boolean() && !ok->get<bool>()) {
    return std::unexpected(failed("the server answered ok: false"));
  }
  auto data = body.find("data");
  if (data == body.end()) return Json();
  return std::move(*data);
}

rt::Task<RuntimeResult> post_runtime(ConnectorState& state, std::string path, Json body) {
  auto transport = state.transport;
  auto calling = connector_http_call(*transport, path, json::write_sorted(body));
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(failed(redact_token(called.error(), state.runner_token)));
  state.answered = true;
  co_return read_runtime_reply(*called, state.runner_token);
}

}  // namespace pellakin::connector

#include "engine/src/provider_admin/endpoint_models.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/turn/endpoint/endpoint_request.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "engine/src/turn/turn_reply.hpp"

namespace pellakin::provider_admin {
namespace {

std::optional<std::string> trimmed_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<uint64_t> context_window(const Json& e) {
  for (const char* key : {"context_window", "context_length", "max_context_length"}) {
    auto it = e.find(key);
    if (it == e.end()) continue;
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return v > 0 ? std::optional<uint64_t>(v) : std::nullopt;
    }
    if (it->is_number_integer()) {
      int64_t v = it->get<int64_t>();
      return v > 0 ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::string clean_error(const std::map<std::string, std::string>& env, std::string_view message) {
  std::vector<std::string> values;
  for (const auto& [name, value] : env) values.push_back(value);
  return turn::first_nonempty_line(turn::mask_known_values(values, message, 4));
}

}  // namespace

Result<Json> read_endpoint_answer(const HttpAnswer& answer) {
  if (!answer.answered) return fail("The endpoint gave no answer");
  if (answer.status < 200 || answer.status > 299) return failf("The endpoint answered HTTP {}", answer.status);
  auto body = json::parse(answer.body);
  if (!body) return fail("Could not read the model list");
  return std::move(*body);
}

std::optional<providers::Listed> read_endpoint_model(const Json& e, std::string_view id_key,
                                                     const std::optional<std::string>& configured) {
  if (!e.is_object()) return std::nullopt;
  auto id = trimmed_member(e, std::string(id_key).c_str());
  if (!id || !providers::is_valid_model_id(*id)) return std::nullopt;
  providers::Listed l;
  l.option.id = *id;
  l.option.name = trimmed_member(e, "name").value_or(*id);
  l.option.context_window = context_window(e);
  l.option.is_default = configured && *configured == *id;
  return l;
}

std::vector<providers::Listed> endpoint_models_from_answer(const Json& body,
                                                           const std::optional<std::string>& configured) {
  const Json* list = nullptr;
  std::string_view key = "id";
  if (body.is_object() && body.contains("models")) {
    list = &body["models"];
    key = "name";
  } else if (body.is_object() && body.contains("data")) {
    list = &body["data"];
  }
  std::vector<providers::Listed> out;
  if (list && list->is_array()) {
    for (const auto& e : *list) {
      if (auto l = read_endpoint_model(e, key, configured)) out.push_back(std::move(*l));
    }
  }
  if (configured) {
    bool present = false;
    for (const auto& l : out) present = present || l.option.id == *configured;
    if (!present) {
      providers::Listed first;
      first.option.id = *configured;
      first.option.name = *configured;
      first.option.is_default = true;
      out.insert(out.begin(), std::move(first));
    }
  }
  return out;
}

rt::Task<Result<std::vector<providers::Listed>>> list_endpoint_models(const providers::EndpointProvider& provider,
                                                                      std::chrono::milliseconds limit,
                                                                      const std::string& child_path) {
  auto url = http::parse_http_url(provider.base_url);
  if (!url) co_return fail("Invalid base URL");
  HttpGet request;
  request.url = *url;
  request.path = url->path + "/models";
  request.key = turn::endpoint_api_key(provider.env);
  request.body_limit = endpoint_list_limit;
  request.limit = limit;
  request.child_path = child_path;
  // A key never crosses the network in the clear.
  if (request.key && !url->secure && !turn::is_loopback_host(url->host)) {
    co_return fail(clean_error(
        provider.env,
        fmt::format("The API key is sent only over https or to a local http:// server ({} is neither)", url->host)));
  }
  auto answer = co_await http_get(request);
  if (!answer) {
    if (answer.error() == http_deadline_text) co_return fail("Timed out listing models");
    if (answer.error() == http_too_large_text) {
      co_return failf("The model list is larger than {} bytes", endpoint_list_limit);
    }
    if (answer.error() == "no answer") co_return fail("The endpoint gave no answer");
    co_return fail(clean_error(provider.env, answer.error()));
  }
  auto body = read_endpoint_answer(*answer);
  if (!body) co_return fail(clean_error(provider.env, body.error()));
  co_return endpoint_models_from_answer(*body, provider.model);
}

}  // namespace pellakin::provider_admin

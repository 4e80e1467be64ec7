#include "desktop/src/service/service_client.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>

#include "base/text/utf8.hpp"
#include "desktop/src/links/url_parts.hpp"

namespace pellakin::desktop {

ServiceError service_network(std::string message) { return ServiceError{std::nullopt, "network", std::move(message), 0}; }

namespace {

std::optional<std::string> member_text(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string ServiceError::text() const { return fmt::format("{} ({}): {}", status, code, message); }

std::string service_base(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void with_bearer(http::HttpRequest& request, const std::string& token) {
  request.headers.emplace_back("Authorization", "Bearer " + token);
}

std::optional<uint64_t> parse_retry_after(std::string_view value) {
  auto trimmed = text::trim_ascii(value);
  if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
  if (trimmed.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), n);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return n;
}

ServiceResult<Json> api_request_blocking(const ServiceClient& client, const std::string& method,
                                         const std::string& path, const QueryPairs& query,
                                         const std::optional<Json>& body,
                                         const std::optional<std::string>& idempotency_key,
                                         std::optional<std::chrono::milliseconds> timeout) {
  auto session = client.session->current_session();
  if (!session) return std::unexpected(ServiceError{std::nullopt, "unauthorized", "Not signed in", 401});
  http::HttpRequest request;
  request.method = method;
  request.url = fmt::format("{}/api/v1{}", client.base, path);
  with_bearer(request, session->token);
  if (!query.empty()) {
    std::string pairs;
    for (const auto& [key, value] : query) {
      if (!pairs.empty()) pairs += '&';
      pairs += form_encode(key) + "=" + form_encode(value);
    }
    request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + pairs;
  }
  request.total_timeout = timeout;
  if (idempotency_key) request.headers.emplace_back("Idempotency-Key", *idempotency_key);
  if (body) {
    request.body = json::write(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  auto answer = client.http->exchange(request);
  if (!answer) {
    switch (answer.error().kind) {
      case http::HttpFailureKind::timed_out: {
        auto late = service_network("The request timed out");
        late.timed_out = true;
        return std::unexpected(std::move(late));
      }
      case http::HttpFailureKind::body_lost: return std::unexpected(service_network("The connection dropped"));
      case http::HttpFailureKind::no_answer: return std::unexpected(service_network("Couldn't reach Corvessa"));
    }
  }
  const auto status = static_cast<uint16_t>(answer->status);
  std::optional<std::string> retry_text;
  for (const auto& [name, value] : answer->headers) {
    if (name != "retry-after") continue;
    bool visible = std::all_of(value.begin(), value.end(), [](unsigned char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
    if (visible) retry_text = value;
    break;
  }
  auto parsed = json::parse(answer->body);
  std::optional<Json> value = parsed ? std::optional<Json>(std::move(*parsed)) : std::nullopt;

  ServiceResult<Json> result;
  if (status >= 200 && status <= 299) {
    if (!value) result = Json(nullptr);
    else if (value->is_object() && value->contains("data")) result = (*value)["data"];
    else result = std::move(*value);
  } else {
    ServiceError error;
    error.status = status;
    const Json* detail = nullptr;
    if (value && value->is_object()) {
      auto it = value->find("error");
      if (it != value->end() && it->is_object()) detail = &*it;
    }
    auto code = detail ? member_text(*detail, "code") : std::nullopt;
    auto message = detail ? member_text(*detail, "message") : std::nullopt;
    error.code = code ? *code : fmt::format("http_{}", status);
    error.message = message ? *message : fmt::format("The server answered {}", status);
    if (retry_text) error.retry_after = parse_retry_after(*retry_text);
    result = std::unexpected(std::move(error));
  }
  if (status == 401 && client.session->clear_session_if_token(session->token) && client.session_ended)
    client.session_ended();
  return result;
}

rt::Task<ServiceResult<Json>> api_request(std::shared_ptr<const ServiceClient> client, std::string method,
                                          std::string path, QueryPairs query, std::optional<Json> body,
                                          std::optional<std::string> idempotency_key,
                                          std::optional<std::chrono::milliseconds> timeout) {
  auto job = [&]() { return api_request_blocking(*client, method, path, query, body, idempotency_key, timeout); };
  auto task = rt::run_blocking(std::move(job));
  auto out = co_await std::move(task);
  if (!out) co_return std::unexpected(service_network("Couldn't reach Corvessa"));
  co_return std::move(*out);
}

rt::Task<ServiceResult<Json>> api_request_inner(std::shared_ptr<const ServiceClient> client, std::string method,
                                                std::string path, QueryPairs query, std::optional<Json> body,
                                                std::optional<std::string> idempotency_key) {
  auto task = api_request(std::move(client), std::move(method), std::move(path), std::move(query), std::move(body),
                          std::move(idempotency_key), std::nullopt);
  co_return co_await std::move(task);
}

rt::Task<ServiceResult<Json>> api_request_async(std::shared_ptr<const ServiceClient> client, std::string path,
                                                Json body, std::optional<std::string> idempotency_key) {
  auto task = api_request(std::move(client), "POST", std::move(path), {}, std::move(body), std::move(idempotency_key),
                          std::nullopt);
  co_return co_await std::move(task);
}

}  // namespace pellakin::desktop

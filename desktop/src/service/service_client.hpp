#pragma once
// The one way to the product's service API: method, path under "/api/v1", query, body,
// idempotency key and time-out become one request signed with the session's bearer; the answer
// is its JSON value or a ServiceError whose message a user can read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/client/http_client.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/src/auth/session_store.hpp"

namespace pellakin::desktop {

struct ServiceError {
  std::optional<uint64_t> retry_after;
  std::string code;
  std::string message;
  uint16_t status = 0;
  bool timed_out = false;  // the request's own time limit ended it
  // "{status} ({code}): {message}"
  std::string text() const;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

// A failure to reach the service at all ("network"), with the text the user sees.
ServiceError service_network(std::string message);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct ServiceClient {
  std::string base;  // the service address without trailing "/"
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<SessionStore> session;
  std::function<void()> session_ended;
};

// The service's web address with every trailing "/" removed.
std::string service_base(std::string url);

// The header "Authorization: Bearer {token}"; never logged.
void with_bearer(http::HttpRequest& request, const std::string& token);

// One attempt, never retried; blocking (run it on the blocking pool).
ServiceResult<Json> api_request_blocking(const ServiceClient& client, const std::string& method,
                                         const std::string& path, const QueryPairs& query,
                                         const std::optional<Json>& body,
                                         const std::optional<std::string>& idempotency_key,
                                         std::optional<std::chrono::milliseconds> timeout);

rt::Task<ServiceResult<Json>> api_request(std::shared_ptr<const ServiceClient> client, std::string method,
                                          std::string path, QueryPairs query, std::optional<Json> body,
                                          std::optional<std::string> idempotency_key,
                                          std::optional<std::chrono::milliseconds> timeout);
// The same under the HTTP client's own 15-second time-out.
rt::Task<ServiceResult<Json>> api_request_inner(std::shared_ptr<const ServiceClient> client, std::string method,
                                                std::string path, QueryPairs query, std::optional<Json> body,
                                                std::optional<std::string> idempotency_key);
// A POST with a JSON body.
rt::Task<ServiceResult<Json>> api_request_async(std::shared_ptr<const ServiceClient> client, std::string path,
                                                Json body, std::optional<std::string> idempotency_key);

// The decimal Retry-After form: optional "+", digits, surrounding white space ignored.
std::optional<uint64_t> parse_retry_after(std::string_view value);

}  // namespace pellakin::desktop

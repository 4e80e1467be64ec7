#pragma once
// One HTTP/1.1 client with TLS over libcurl: the system's certificate store, connect and total
// time-outs, redirects not followed unless asked, a fixed user agent, and the body streamed to
// the caller when it wants. Requests block: callers run them on the blocking pool.
#include <chrono>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::http {

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(15)};
  bool follow_redirects = false;
  std::string user_agent;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body goes here piece by piece instead of into the response; false stops.
  std::function<bool(std::string_view)> on_body;
  // Told the final status once, before the first piece of a streamed body; false stops.
  std::function<bool(long)> on_status;
  // Ends the transfer when no byte has come for this long (the failure is `stalled`).
  std::optional<std::chrono::seconds> stall_limit;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Asked about once a second while the transfer waits, and more often while bytes come; true
  // ends the transfer (the failure is `stopped`).
  std::function<bool()> stop_requested;
};

// Why no whole answer came: out of time before the head, no head at all, or the head arrived
// and the body was lost.
enum class HttpFailureKind { timed_out, no_answer, body_lost };
struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::no_answer;
  std::string message;
  bool stalled = false;  // the request's stall limit ended it
  bool stopped = false;  // the request's `stop_requested` ended it
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  // Refuses settings libcurl cannot take (a user agent with a line break).
  static Result<std::shared_ptr<HttpClient>> build(HttpClientSettings settings);

  // Any status is an answer; a failure to get one is the error.
  Result<HttpResponse> send(const HttpRequest& request) const;
  // The same, with the failure's kind.
  std::expected<HttpResponse, HttpFailure> exchange(const HttpRequest& request) const;
  const HttpClientSettings& settings() const { return settings_; }

 private:
  explicit HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}
  HttpClientSettings settings_;
};

}  // namespace pellakin::http

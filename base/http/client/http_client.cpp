#include "base/http/client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace pellakin::http {
namespace {

struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  CURL* curl = nullptr;
  bool head_done = false;
  bool status_told = false;
};

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * count);
  if (t->request->on_status && !t->status_told) {
    t->status_told = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!t->request->on_status(status)) return 0;
  }
  if (t->request->on_body) return t->request->on_body(piece) ? piece.size() : 0;
  t->response->body.append(piece);
  return piece.size();
}

// libcurl calls it while a transfer waits too, so a stop is heard even when no byte comes.
int on_transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop_requested() ? 1 : 0;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a 100 Continue) starts the headers again.
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();
    t->head_done = false;
  }
  // The blank line ends a head; a final (not 1xx) status then has its answer's head.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->head_done = true;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->response->headers.emplace_back(std::move(name), std::string(value));
  }
  return line.size();
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientSettings settings) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return std::unexpected(std::string("HTTP client: ") + curl_easy_strerror(global));
  if (settings.user_agent.find_first_of("\r\n") != std::string::npos)
    return std::unexpected("HTTP client: the user agent holds a line break");
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  auto answer = exchange(request);
  if (!answer) return std::unexpected(std::move(answer.error().message));
  return std::move(*answer);
}

std::expected<HttpResponse, HttpFailure> HttpClient::exchange(const HttpRequest& request) const {
  auto failed = [](std::string message) {
    return std::unexpected(HttpFailure{HttpFailureKind::no_answer, std::move(message)});
  };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return failed("HTTP client: no handle");
  HttpResponse response;
  Transfer transfer{&request, &response, curl.get()};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.value_or(settings_.total_timeout).count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (request.stall_limit) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->count()));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.stop_requested) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_transfer_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    if ((name + value).find_first_of("\r\n") != std::string::npos)
      return failed("HTTP client: a header holds a line break");
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    HttpFailure failure{HttpFailureKind::no_answer, std::string(*error ? error : curl_easy_strerror(rc))};
    if (transfer.head_done) failure.kind = HttpFailureKind::body_lost;
    else if (rc == CURLE_OPERATION_TIMEDOUT) failure.kind = HttpFailureKind::timed_out;
    // A time-out with no total limit of ours left is the stall limit's.
    failure.stalled = rc == CURLE_OPERATION_TIMEDOUT && request.stall_limit &&
                      request.total_timeout.value_or(settings_.total_timeout).count() == 0;
    failure.stopped = rc == CURLE_ABORTED_BY_CALLBACK;
    return std::unexpected(std::move(failure));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (request.on_status && !transfer.status_told && !request.on_status(response.status))
    return std::unexpected(HttpFailure{HttpFailureKind::body_lost, "the answer was refused"});
  return response;
}

}  // namespace pellakin::http

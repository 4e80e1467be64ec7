#pragma once
// One GET of a JSON document from a model server: plain http over our own TCP connection with
// the endpoint client's request writer and response reader, https through curl. One deadline
// covers the whole exchange and the body is read up to a limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/turn/endpoint/endpoint_request.hpp"

namespace pellakin::provider_admin {

struct HttpGet {
  http::HttpUrl url;
  std::string path;                // the request path, "/..." or empty for "/"
  std::optional<std::string> key;  // a bearer key
  std::size_t body_limit = 4 * 1024 * 1024;
  std::chrono::milliseconds limit{1000};
  std::string child_path;  // the PATH curl is looked up along and started with
};

struct HttpAnswer {
  bool answered = false;  // a status line was read
  uint16_t status = 0;
  std::string body;
};

inline constexpr const char* http_deadline_text = "deadline has elapsed";
inline constexpr const char* http_too_large_text = "too large";

// The answer once the server closed the connection. Errors: the system's text, "deadline has
// elapsed", "too large" (more body than the limit), the TLS-client sentence when there is no
// curl for an https address.
rt::Task<Result<HttpAnswer>> http_get(const HttpGet& request);

// The bytes of a whole answer (status line, headers, body) read into an answer; `dechunked`
// when the transport already removed a chunked coding (curl).
Result<HttpAnswer> read_http_answer(std::string_view bytes, bool dechunked, std::size_t body_limit);

}  // namespace pellakin::provider_admin

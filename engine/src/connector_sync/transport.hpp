#pragma once
// Every request to the service: one POST through the system's curl, the token and the headers
// in its configuration on standard input, the body on a pipe of its own, the reply read whole
// from its standard output. The status is not judged here.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::connector {

struct HttpReply {
  uint16_t status = 0;
  std::string body;
};

inline constexpr std::size_t max_reply_bytes = 8'388'608;

// POST of `body` to base address + "/api/v1/" + path (leading "/" dropped). Errors are the
// user's sentences, the runner token masked.
rt::Task<Result<HttpReply>> connector_http_call(const ConnectorTransport& transport, std::string_view path,
                                                std::string body);

// The six configuration lines curl reads (without the body, which goes on descriptor 3).
std::string connector_curl_config(const ConnectorTransport& transport, std::string_view path);
// curl's arguments for the URL.
std::vector<std::string> connector_curl_args(std::string_view url);

// Every occurrence of the token replaced by "[REDACTED]"; an empty token changes nothing.
std::string redact_token(std::string_view text, std::string_view token);
// One line through the state's log sink, token masked.
void connector_log(const ConnectorState& state, std::string_view text);
// "connector: {context}: {text}", once per connector session, so a failure that repeats every
// cycle is written once.
void connector_warn(ConnectorState& state, std::string_view context, std::string_view text);

}  // namespace pellakin::connector

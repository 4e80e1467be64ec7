#pragma once
// One exchange with the service's runtime interface: the body written compact with sorted keys,
// the answer's envelope read into its data or one of two failures.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::connector {

struct RuntimeCallError {
  struct Refused {
    uint16_t status = 0;  // 401 or 403
  };
  struct Failed {
    std::string text;  // token masked
  };
  std::variant<Refused, Failed> kind;

  bool refused() const { return std::holds_alternative<Refused>(kind); }
  uint16_t refused_status() const { return refused() ? std::get<Refused>(kind).status : 0; }
  // The failure's text; a refusal reads "HTTP {status}".
  std::string text() const;
};

using RuntimeResult = std::expected<Json, RuntimeCallError>;

// The envelope of one reply: 401/403 refused; another status outside 2xx "HTTP {} {}" with the
// service's /error/message (trimmed, at most 200 characters); "ok": false "the server answered
// ok: false"; otherwise "data" (null when absent or the body is no JSON object).
RuntimeResult read_runtime_reply(const HttpReply& reply, std::string_view token);

// Posts `body` to `path` and reads the envelope; any reply sets the state's answered flag.
rt::Task<RuntimeResult> post_runtime(ConnectorState& state, std::string path, Json body);

}  // namespace pellakin::connector

#pragma once
// One chat-completions exchange from the first byte sent to its end: plain http over the
// engine's own TCP connection, https through the curl program; the answer is decoded as it
// arrives and fed into the turn's reply and usage records.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/core/one_shot.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/turn/endpoint/endpoint_decode.hpp"
#include "engine/src/turn/endpoint/endpoint_request.hpp"

namespace pellakin::turn {

class TurnReply;

// The turn's one-shot cancel signal: a value, or its sender going away, cancels.
using CancelSignal = core::OneShotReceiver<Json>;

struct ExchangeFinished {};
struct ExchangeCancelled {};
struct ExchangeFailed {
  std::string message;  // prefixed with the provider's label
};
using ExchangeOutcome = std::variant<ExchangeFinished, ExchangeCancelled, ExchangeFailed>;

inline constexpr std::string_view no_tls_client_message =
    "HTTPS endpoints need a TLS client; use a local http:// server or an ACP agent";
inline constexpr std::size_t error_body_limit = 262144;
// A successful answer's body is read up to this size; a server that streams without end fails.
inline constexpr std::size_t answer_body_limit = 64 * 1024 * 1024;

struct ExchangeRequest {
  std::string label;
  HttpUrl url;
  std::string path;
  std::optional<std::string> key;
  std::string body;
  std::string agent_id;
  std::string workspace;
  std::string child_path;  // the PATH of child programs (curl is looked up along it)
  // Where the curl child is entered in the process table (none: not entered).
  core::Core* core = nullptr;
  std::optional<int64_t> thread_id;
  int64_t task_id = 0;
  std::chrono::milliseconds connect_timeout{10'000};
};

rt::Task<ExchangeOutcome> endpoint_exchange(const ExchangeRequest& request, TurnReply& reply, EndpointUsage& usage,
                                            CancelSignal& cancel);

}  // namespace pellakin::turn

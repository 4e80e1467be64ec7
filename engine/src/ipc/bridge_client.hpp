#pragma once
// The bridge side of ipc.sock: one request line out, one reply line back, on a connection of
// its own. Plain blocking calls: the bridge is a short-lived single-threaded process.
#include <nlohmann/json_fwd.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::ipc {

inline constexpr std::string_view not_reachable = "Pellakin is not reachable";
inline constexpr std::size_t max_reply_bytes = 8'388'608;

// The run's token, which the engine's launch puts in the bridge's environment.
inline constexpr std::string_view bridge_token_env = "PELLAKIN_BRIDGE_TOKEN";

// The token presented with every request from now on (none when empty). Set once, before the
// first request.
void set_bridge_token(std::string token);

// How long the engine may take for an op: questions to the owner and computer use an hour and a
// minute, a swarm merge ten minutes, a swarm spawn two minutes, everything else 15 s.
std::chrono::seconds bridge_request_timeout(const Json& request);

// Withdraws a request from another thread: its connection is shut, which the engine takes as
// the caller leaving (a question to the owner is withdrawn), and the request ends as not
// reachable.
class RequestCancel {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend class CancelWatch;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  int fd_ = -1;  // the request's connection while it is open
};

// The engine's `result`, or its `error` text, or "Pellakin is not reachable". `cancel` may be
// null.
Result<Json> bridge_engine_request(const std::string& socket_path, const Json& request,
                                   RequestCancel* cancel = nullptr);

// One line from the connection (its line feed kept), at most 8 MiB + 1 byte of it; an over-long
// line is read to its end and returned cut. Nothing at once at the end or on a read error.
std::optional<std::string> read_reply_line(int fd);

}  // namespace pellakin::ipc

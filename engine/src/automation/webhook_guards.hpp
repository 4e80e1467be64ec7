#pragma once
// The checks of the public webhook listener, before it looks at a request's route and body: the
// Host header, the client address and fixed-window rate limits (one for the listener, one per
// client address), and the JSON replies for refusals and plain successes.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/json.hpp"

namespace pellakin::automation {

struct PublicHostSettings {
  std::string host;  // lower case, no trailing dots
  uint16_t port = 0;  // the listener's local port
};

// The Host header names this listener: the public host (bare or with ":443"), or 127.0.0.1 or
// localhost with the listener's port.
bool public_host_allowed(const PublicHostSettings& settings, std::optional<std::string_view> host_header);

// The client's address in its standard text form. `forwarded` is the "cf-connecting-ip" header:
// only the public listener may pass it, since there the tunnel alone reaches the socket and sets
// it; every other listener passes nothing and the peer address counts. A value that is not one
// plain IPv4 or IPv6 address falls back to the peer.
std::string client_address(std::optional<std::string_view> forwarded, const boost::asio::ip::address& peer);

using MonoTime = std::chrono::steady_clock::time_point;

struct RateWindow {
  MonoTime start{};
  uint32_t count = 0;
};

struct RateLimits {
  uint32_t limit = 0;  // requests per window
  std::chrono::steady_clock::duration window{};
};

// Counts a request against the window; false (and no count) once the limit is reached. A window
// that has run its length starts anew.
bool rate_window_take(RateWindow& window, uint32_t limit, std::chrono::steady_clock::duration length, MonoTime now);

inline constexpr std::size_t client_table_cap = 4096;
using ClientTable = std::unordered_map<std::string, RateWindow>;

// The per-client window; a new client at a full table first purges ended windows and is refused
// when the table is still full.
bool client_rate_take(ClientTable& table, const std::string& client, const RateLimits& limits, MonoTime now);

// What the listener sends for a status: 2xx as 200 {"ok":true}, the known refusals with their
// text, everything else as 500 {"error":"Error"}. The listener hands both to its JSON reply.
struct JsonReply {
  int status;
  Json body;
};
JsonReply status_json_reply(int status);

}  // namespace pellakin::automation

#pragma once
// The per-request checks of the remote web server that need no engine state: keep-alive, host
// and origin, the bearer token, and the client addresses that the pairing throttle counts.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/head.hpp"

namespace pellakin::remote {

// The three origins under which the desktop application's web window loads its pages.
inline constexpr std::string_view desktop_scheme = "corvessa";

// Whether the connection closes after the reply, from the Connection header and the version.
bool close_requested(const http::RequestHead& head);

// The host name of a Host value (lower-cased): inside brackets for an IPv6 literal, else the
// text before the last ':'.
std::string host_name_of(std::string_view host_value);

bool host_allowed(std::string_view host_value, const boost::asio::ip::address& listen,
                  const std::vector<std::string>& allowed_hosts);

// The origin to echo in Access-Control-Allow-Origin when the Origin value is allowed: rebuilt
// from its checked scheme and authority, never the raw header. Nothing when refused.
std::optional<std::string> allowed_origin(std::string_view origin, std::string_view host_value,
                                          const std::vector<std::string>& allowed_hosts);

// The token of "Authorization: Bearer <token>" (scheme in any case), trimmed; nothing otherwise.
// A view into the head.
std::optional<std::string_view> bearer_token(const http::RequestHead& head);

// The addresses a pairing attempt is counted against. Forwarding headers are read only behind a
// loopback peer and only when `trust_forwarded` (the engine's own tunnel or Tailscale serve runs).
std::vector<boost::asio::ip::address> client_addresses(const boost::asio::ip::address& peer,
                                                       const http::RequestHead& head, bool trust_forwarded);

}  // namespace pellakin::remote

#pragma once
// Splitting an http or https address into what a client connects to and asks for. Also the
// test of whether a configured address is usable at all; each caller words the refusal. And the
// host of any address, read leniently, for labels and comparisons.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::http {

struct HttpUrl {
  std::string host;  // as written (an IPv6 address keeps its brackets)
  std::string path;  // from the first "/" after the host, query included, trailing "/" removed
  uint16_t port = 0;  // as written, else 80 or 443
  bool secure = false;  // https
  bool operator==(const HttpUrl&) const = default;
};

// Only "http://" or "https://" (lower case); no user name, fragment, white space or control
// character anywhere; a host of letters, digits and . - _ : [ ]; a decimal port up to 65535
// (a leading "+" allowed). Nothing is decoded or resolved.
std::optional<HttpUrl> parse_http_url(std::string_view text);

// The host of any URL in lower case, leniently: user information, port and trailing dots removed,
// an IPv6 literal without its brackets; none without "://" or when nothing is left.
std::optional<std::string> url_host(std::string_view url);

}  // namespace pellakin::http

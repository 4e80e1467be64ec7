#pragma once
// The service's address as the runner's config line and serve's CORVESSA_URL give it: a plain
// https origin (http only to this computer), and the runner token beside it.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pellakin::connector {

struct ServiceAddress {
  std::string origin;  // scheme, "://" and authority
  std::string token;   // trimmed
};

// Nothing when either is missing or blank; else the error sentence or the checked pair.
using ServiceUrlOutcome = std::variant<std::monostate, std::string, ServiceAddress>;
ServiceUrlOutcome normalize_service_url(std::optional<std::string_view> address, std::optional<std::string_view> token);

// "[...]" of an IPv6 authority, else the text before the first ":".
std::string_view host_without_port(std::string_view authority);
bool is_loopback_host(std::string_view host);

}  // namespace pellakin::connector

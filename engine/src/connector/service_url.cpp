#include "engine/src/connector/service_url.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::connector {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool is_space(char32_t c) {
  switch (c) {
    case 0x20: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

bool plain_address(std::string_view address) {
  for (std::size_t pos = 0; pos < address.size();) {
    char32_t c = text::next_code_point(address, pos);
    if (is_control(c) || is_space(c) || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}

bool usable_token(std::string_view token) {
  if (token.empty() || token.size() > 512) return false;
  for (std::size_t pos = 0; pos < token.size();) {
    char32_t c = text::next_code_point(token, pos);
    if (is_control(c) || is_space(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view host_without_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

ServiceUrlOutcome normalize_service_url(std::optional<std::string_view> raw_address,
                                        std::optional<std::string_view> raw_token) {
  if (!raw_address || !raw_token) return std::monostate{};
  std::string_view address = text::trim(*raw_address);
  std::string_view token = text::trim(*raw_token);
  if (address.empty() || token.empty()) return std::monostate{};
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return std::string("the address must start with https://");
  if (!plain_address(address)) return std::string("the address must be a plain https:// address");
  std::string_view scheme = address.substr(0, sep);
  std::string_view rest = address.substr(sep + 3);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty()) return std::string("the address has no host");
  bool scheme_ok = scheme == "https" || (scheme == "http" && is_loopback_host(host_without_port(authority)));
  if (!scheme_ok) return std::string("the address must start with https:// (http:// only to 127.0.0.1 or localhost)");
  if (!path.empty() && path != "/api/v1") {
    return std::string("the address must be the site's origin, such as https://corvessa.example");
  }
  if (!usable_token(token)) return std::string("the runner token is not usable");
  return ServiceAddress{std::string(scheme) + "://" + std::string(authority), std::string(token)};
}

}  // namespace pellakin::connector

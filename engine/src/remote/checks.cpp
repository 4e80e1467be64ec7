#include "engine/src/remote/checks.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"

namespace pellakin::remote {
namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool is_loopback(const ip::address& a) {
  auto u = unmapped(a);
  if (u.is_v4()) return (u.to_v4().to_uint() >> 24) == 127;
  return u.to_v6() == ip::address_v6::loopback();
}

// Lower-cased, with the scheme's default port dropped.
std::string normalize_authority(std::string_view authority, bool https) {
  std::string a = text::ascii_lower(authority);
  std::string_view default_port = https ? ":443" : ":80";
  auto colon = a.rfind(':');
  if (colon != std::string::npos && std::string_view(a).substr(colon) == default_port) a.resize(colon);
  return a;
}

// Characters an authority may have to be echoed back: host names, IP literals and a port.
bool plain_authority(std::string_view a) {
  return !a.empty() && std::all_of(a.begin(), a.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

bool close_requested(const http::RequestHead& head) {
  const std::string* value = head.header("connection");
  std::string v = value ? text::ascii_lower(*value) : std::string();
  if (head.http10) return v.find("keep-alive") == std::string::npos;
  std::string_view rest = v;
  while (true) {
    auto comma = rest.find(',');
    if (text::trim(rest.substr(0, comma)) == "close") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string host_name_of(std::string_view host_value) {
  std::string lower = text::ascii_lower(host_value);
  if (!lower.empty() && lower[0] == '[') {
    auto close = lower.find(']');
    return lower.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  auto colon = lower.rfind(':');
  return colon == std::string::npos ? lower : lower.substr(0, colon);
}

bool host_allowed(std::string_view host_value, const ip::address& listen, const std::vector<std::string>& allowed_hosts) {
  std::string name = host_name_of(host_value);
  if (name == "localhost" || name == "127.0.0.1" || name == "::1") return true;
  if (name == listen.to_string()) return true;
  if (listen.is_unspecified() && parse_ip(name)) return true;
  std::string lower = text::ascii_lower(host_value);
  for (const auto& entry : allowed_hosts) {
    if (entry.find(':') != std::string::npos ? entry == lower : entry == name) return true;
  }
  return false;
}

std::optional<std::string> allowed_origin(std::string_view origin, std::string_view host_value,
                                          const std::vector<std::string>& allowed_hosts) {
  const std::string custom = std::string(desktop_scheme) + "://localhost";
  const std::string http_desktop = "http://" + std::string(desktop_scheme) + ".localhost";
  const std::string https_desktop = "https://" + std::string(desktop_scheme) + ".localhost";
  for (const auto* fixed : {&custom, &http_desktop, &https_desktop}) {
    if (origin == *fixed) return *fixed;
  }
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("/@") != std::string_view::npos) return std::nullopt;
  if (!plain_authority(authority)) return std::nullopt;
  bool https = scheme == "https";
  std::string a = normalize_authority(authority, https);
  std::string rebuilt = std::string(scheme) + "://" + std::string(authority);
  if (a == normalize_authority(host_value, false) || a == normalize_authority(host_value, true)) return rebuilt;
  std::string a_name = host_name_of(a);
  for (const auto& entry : allowed_hosts) {
    if (entry == a || (entry.find(':') == std::string::npos && entry == a_name)) return rebuilt;
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(const http::RequestHead& head) {
  const std::string* value = head.header("authorization");
  if (!value) return std::nullopt;
  auto space = value->find(' ');
  if (space != 6 || !text::ascii_iequals(std::string_view(*value).substr(0, 6), "bearer")) return std::nullopt;
  return text::trim(std::string_view(*value).substr(7));
}

std::vector<ip::address> client_addresses(const ip::address& peer_in, const http::RequestHead& head,
                                          bool trust_forwarded) {
  ip::address peer = unmapped(peer_in);
  std::vector<ip::address> list{peer};
  if (!is_loopback(peer) || !trust_forwarded) return list;
  if (const std::string* xff = head.header("x-forwarded-for")) {
    std::string_view first = std::string_view(*xff).substr(0, xff->find(','));
    if (auto a = parse_ip(text::trim(first))) list[0] = unmapped(*a);
  }
  if (const std::string* cf = head.header("cf-connecting-ip")) {
    if (auto a = parse_ip(text::trim(*cf)); a && unmapped(*a) != list[0]) {
      list.push_back(unmapped(*a));
      std::erase(list, peer);
    }
  }
  return list;
}

}  // namespace pellakin::remote

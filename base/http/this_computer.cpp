#include "base/http/this_computer.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/http/url.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::http {

namespace {

bool is_loopback_or_any(const in_addr& a) {
  const uint32_t host = ntohl(a.s_addr);
  return (host >> 24) == 127 || host == INADDR_ANY;
}

}  // namespace

bool ThisComputer::has_interface(const in_addr& a) {
  read_interfaces();
  return std::any_of(four_.begin(), four_.end(), [&](const in_addr& i) { return i.s_addr == a.s_addr; });
}

bool ThisComputer::has_interface(const in6_addr& a) {
  read_interfaces();
  return std::any_of(six_.begin(), six_.end(), [&](const in6_addr& i) { return IN6_ARE_ADDR_EQUAL(&i, &a); });
}

const std::optional<std::string>& ThisComputer::name() {
  if (!name_read_) {
    name_read_ = true;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) name_ = text::ascii_lower(name);
  }
  return name_;
}

void ThisComputer::read_interfaces() {
  if (interfaces_read_) return;
  interfaces_read_ = true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) four_.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    if (i->ifa_addr->sa_family == AF_INET6)
      six_.push_back(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
  }
  ::freeifaddrs(list);
}

bool names_this_computer(std::string_view host, ThisComputer& here) {
  std::string h = text::ascii_lower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.ends_with('.')) h.pop_back();
  if (h.empty()) return false;
  // curl answers every name under localhost itself.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in6_addr six{};
  if (::inet_pton(AF_INET6, h.c_str(), &six) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&six) || IN6_IS_ADDR_UNSPECIFIED(&six)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
      in_addr four{};
      std::memcpy(&four, six.s6_addr + 12, sizeof four);
      return is_loopback_or_any(four) || here.has_interface(four);
    }
    return here.has_interface(six);
  }
  // The forms the resolver takes for an IPv4 address ("127.1", "0x7f000001").
  in_addr four{};
  if (::inet_aton(h.c_str(), &four) == 1) return is_loopback_or_any(four) || here.has_interface(four);
  return here.name() && h == *here.name();
}

uint16_t port_on_this_computer(std::string_view url, ThisComputer& here) {
  auto parsed = parse_http_url(url);
  if (!parsed || !names_this_computer(parsed->host, here)) return 0;
  return parsed->port;
}

}  // namespace pellakin::http

#include "engine/src/turn/launch/peer_ports.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/http/url.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/decision_state.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::turn {
namespace {

bool is_loopback_or_any(const in_addr& a) {
  const uint32_t host = ntohl(a.s_addr);
  return (host >> 24) == 127 || host == INADDR_ANY;
}

// This computer's interfaces' addresses and its name, read at the first look that needs them:
// once for all the URLs a launch checks.
class ThisComputer {
 public:
  bool has_interface(const in_addr& a) {
    read_interfaces();
    return std::any_of(four_.begin(), four_.end(), [&](const in_addr& i) { return i.s_addr == a.s_addr; });
  }
  bool has_interface(const in6_addr& a) {
    read_interfaces();
    return std::any_of(six_.begin(), six_.end(), [&](const in6_addr& i) { return IN6_ARE_ADDR_EQUAL(&i, &a); });
  }
  const std::optional<std::string>& name() {
    if (!name_read_) {
      name_read_ = true;
      char name[256] = {};
      if (::gethostname(name, sizeof name - 1) == 0) name_ = text::ascii_lower(name);
    }
    return name_;
  }

 private:
  void read_interfaces() {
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

  bool interfaces_read_ = false, name_read_ = false;
  std::vector<in_addr> four_;
  std::vector<in6_addr> six_;
  std::optional<std::string> name_;
};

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

}  // namespace

bool names_this_computer(std::string_view host) {
  ThisComputer here;
  return names_this_computer(host, here);
}

namespace {

void add_own_port(std::vector<uint16_t>& ports, const std::optional<std::string>& url, ThisComputer& here) {
  if (!url) return;
  auto parsed = http::parse_http_url(*url);
  // Port 0 is no server's (and no rule's: the walls would refuse to start).
  if (!parsed || parsed->port == 0 || !names_this_computer(parsed->host, here)) return;
  if (std::find(ports.begin(), ports.end(), parsed->port) == ports.end()) ports.push_back(parsed->port);
}

}  // namespace

std::vector<uint16_t> peer_ports(core::Core& core) {
  std::vector<uint16_t> ports;
  ThisComputer here;
  // The decision service is asked only once its key is set.
  if (computer::read_decision_key(core)) add_own_port(ports, core.computer.decision_endpoint, here);
  core.with_reader([&](sqlite::Database& db) {
    if (auto servers = mcp::load_mcp_servers_locked(db))
      for (const auto& s : *servers) add_own_port(ports, s.url, here);
    auto st = db.query("SELECT base_url FROM custom_providers WHERE base_url IS NOT NULL");
    if (!st) return false;
    auto urls = sqlite::collect_rows(*st, [](const sqlite::Statement& row) { return row.opt_text(0); });
    if (urls)
      for (const auto& url : *urls) add_own_port(ports, url, here);
    return true;
  });
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace pellakin::turn

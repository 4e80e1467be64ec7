#pragma once
// Whether an address lands on this computer, as curl and the resolver read it: no DNS lookup.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::http {

// This computer's interfaces' addresses and its name, read at the first look that needs them:
// once for all the URLs a launch checks.
class ThisComputer {
 public:
  bool has_interface(const in_addr& a);
  bool has_interface(const in6_addr& a);
  const std::optional<std::string>& name();

 private:
  void read_interfaces();

  bool interfaces_read_ = false, name_read_ = false;
  std::vector<in_addr> four_;
  std::vector<in6_addr> six_;
  std::optional<std::string> name_;
};

// Whether a connection to `host` (a URL's, an IPv6 address in brackets) lands on this computer:
// a name under "localhost", a loopback or wildcard address in any spelling the resolver takes
// (an IPv4-mapped one too), an address of one of its interfaces, or its own host name.
bool names_this_computer(std::string_view host, ThisComputer& here);

// The port of the http(s) URL `url` where it names this computer, else 0 (port 0 is no server's).
uint16_t port_on_this_computer(std::string_view url, ThisComputer& here);

}  // namespace pellakin::http

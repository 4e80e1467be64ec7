#pragma once
// The ports of this computer that the engine and the user's agents connect to as the user's own
// servers: no run may listen on one (sandbox::SandboxEnv::peer_ports).
#include <cstdint>
#include <string_view>
#include <vector>

namespace pellakin::core {
struct Core;
}

namespace pellakin::turn {

// Whether a connection to `host` (a URL's, an IPv6 address in brackets) lands on this computer:
// a name under "localhost", a loopback or wildcard address in any spelling the resolver takes
// (an IPv4-mapped one too), an address of one of its interfaces, or its own host name.
bool names_this_computer(std::string_view host);

// Each MCP server's, custom endpoint's and (once its key is set) the decision service's address
// on this computer, by port, each once; none where the database cannot be read.
std::vector<uint16_t> peer_ports(core::Core& core);

}  // namespace pellakin::turn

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

// Each MCP server's, custom endpoint's and (once its key is set) the decision service's address
// on this computer, by port, each once; none where the database cannot be read.
std::vector<uint16_t> peer_ports(core::Core& core);

}  // namespace pellakin::turn

#pragma once
// The serve sub-actions of remote access (pair, devices, revoke, computer, hosts,
// allow-computer, tailscale, tunnel) run against a data folder from the command line.
#include <string_view>

#include "engine/src/serve/host_context.hpp"

namespace pellakin::serve {

// Runs the sub-action on the opened data folder; the exit code (0 after the text on standard
// output, 2 after the usage text, 1 after an error).
int serve_host_action(std::string_view action, OpenedData& data);

}  // namespace pellakin::serve

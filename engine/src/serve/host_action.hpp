#pragma once
// The serve sub-actions of remote access (pair, devices, revoke, computer, hosts,
// allow-computer, tailscale, tunnel) run against a data folder from the command line.
#include <string>
#include <vector>

namespace pellakin::serve {

// Takes "--data-dir" out of the arguments, opens the folder's database and runs the sub-action;
// the exit code (0 after the text on standard output, 2 after the usage text, 1 after an error).
int serve_host_action(const std::string& action, const std::vector<std::string>& args);

}  // namespace pellakin::serve

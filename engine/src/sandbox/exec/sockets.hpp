#pragma once
// The path sockets a profile lets its program reach by name. A program may always reach the
// sockets made inside its own sandbox; of the host's, only these (the kernel refuses the rest,
// where its Landlock can limit connections to path sockets).
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/sandbox/exec/policy.hpp"

namespace pellakin::sandbox_exec {

// The absolute paths of the bound sockets listed in the text of /proc/net/unix.
std::vector<std::string> bound_socket_paths(std::string_view proc_net_unix);

// Of `bound` and the paths the connection rules name literally, those an allowing rule that
// names them (never "every socket") matches last.
std::vector<std::string> reachable_sockets(const Policy& policy, const std::vector<std::string>& bound);

// The sockets of the user's runtime folder `runtime` (/run/user/UID) to cover, but `kept`: those in
// it and in its folders, and in gpg-agent's folder for a home of its own (`gnupg/d.<hash>`, one
// for each GNUPGHOME besides ~/.gnupg), where a kernel without Landlock's socket limits would let
// a run reach the agent.
std::vector<std::string> runtime_sockets(const std::string& runtime, const std::string& kept);

}  // namespace pellakin::sandbox_exec

#pragma once
// The process groups of the tunnel programs that remote access started, so that a hard stop of
// the server can end them all.
#include <sys/types.h>

#include <vector>

namespace pellakin::rt {

void register_tunnel_group(pid_t group);
// Removes every entry equal to the id; the others keep their order.
void unregister_tunnel_group(pid_t group);
std::vector<pid_t> tunnel_groups();
// Empties the list and sends SIGKILL to every group of 2 or more.
void kill_tunnel_groups();

}  // namespace pellakin::rt

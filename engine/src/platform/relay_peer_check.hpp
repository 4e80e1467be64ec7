#pragma once
// Which processes hold the client end of a loopback connection, and whether each descends from a
// given process: lsof for the holders, /proc for the parent links (proc_pidinfo on macOS).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pellakin::platform {

// A fixed path, never a search-path lookup: a program planted on the tool path must not answer.
inline constexpr const char* lsof_program = "/usr/bin/lsof";

// The pids that `lsof -Fpn` lists for the client end "127.0.0.1:{peer}->127.0.0.1:{relay}".
std::vector<uint32_t> lsof_socket_holders(std::string_view output, uint16_t peer_port, uint16_t relay_port);

// True when the connection from `peer_port` to `relay_port` is held only by `target_pid` or its
// descendants (at most 63 ancestors up). Blocks on lsof: run it on the blocking pool.
bool relay_peer_check(uint32_t target_pid, uint16_t peer_port, uint16_t relay_port);

}  // namespace pellakin::platform

#pragma once
// Which live walled runs hold a port of this computer now: the walls record each port a run's
// sockets take (exec/bound_ports.hpp), so that a server the user saves at a port after a run
// started, which that run's walls do not refuse it, can be named as the run's while it is. Where
// the walls see no bind (no listener for the run's calls), the run's processes' sockets are read.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pellakin::sandbox {

// The agents (by id, each once, sorted) one of whose walled runs under the data folder
// `data_folder` has a listening TCP socket at `port` now (IPv4 or IPv6, any address); the runs
// whose keepers (by process id) are `ended`, just killed, their sockets going, left out.
std::vector<std::string> agents_holding_port(const std::string& data_folder, uint16_t port,
                                             const std::vector<pid_t>& ended = {});

// The ports live walled runs of the agent `agent_id` hold now, sorted.
std::vector<uint16_t> ports_held_by(const std::string& data_folder, const std::string& agent_id);

// The agents (by id, each once, sorted) with a walled run under `data_folder` whose walls stand
// and do not refuse `port`: made before a server of the user's there was saved.
std::vector<std::string> agents_whose_walls_leave_port(const std::string& data_folder, uint16_t port);

// The user's sentence for a server of theirs saved at `port` of this computer while sandboxed
// runs of `agents` (names) hold it.
std::string port_held_notice(uint16_t port, const std::vector<std::string>& agents);

// The chat's sentence for a run of the agent that holds `port`, where a server of the user's
// saved since it started listens.
std::string run_holds_port_notice(uint16_t port);

}  // namespace pellakin::sandbox

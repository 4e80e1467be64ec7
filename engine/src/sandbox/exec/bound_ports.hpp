#pragma once
// The ports a run's sockets hold on this computer, for the engine to name the run when the user
// saves a server of their own at one of them (sandbox/run_ports.hpp): a server configured after
// the run started is no refused port of its walls. Beside the run's journal, a file of the
// keeper's ("binds-<pid>"), opened while its folder is still the host's and locked for as long as
// the walls stand; a line "<port> <socket inode>\n" for each IPv4 or IPv6 socket a bind or listen
// of the run's gave a port, the inode as /proc/net/tcp names the socket; first, a line "<port> 0"
// for each port the walls refuse (no socket has inode 0), so the engine knows which of the user's
// servers saved since these walls were made they leave open; and where the walls see no bind (no
// listener for the run's calls), a line "0 0", for the engine to find the run's sockets by the
// keeper's processes. Removed as the keeper ends.
#include <cstdint>
#include <string>
#include <vector>

namespace pellakin::sandbox_exec {

// Opens the record beside the journal `journal`, naming the walls' `refused` ports; where it
// cannot be opened nothing is recorded.
void open_bound_ports(const std::string& journal, const std::vector<uint16_t>& refused);

// Whether the record is open (the run's listens then come to the first process too).
bool records_bound_ports();

// Records that the run's binds are not seen here (they go to the kernel unanswered).
void note_binds_unseen();

// Records the port `socket` holds, if it is an IPv4 or IPv6 socket bound to one.
void note_bound_port(int socket);

// Removes the record: the run's processes have ended.
void remove_bound_ports();

}  // namespace pellakin::sandbox_exec

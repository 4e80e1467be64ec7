#pragma once
// The two small processes that stand around the program once the namespaces exist: this one,
// which the engine started and waits for, and the first process of the new process namespace,
// which mounts its /proc, starts the program below itself, answers the calls its filter hands up
// (mode_supervisor.hpp), reaps what the program leaves and ends with it (taking every process
// left in the namespace with it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/sandbox/exec/confine.hpp"
#include "engine/src/sandbox/exec/held_names.hpp"

namespace pellakin::sandbox_exec {

struct Launch {
  std::string workdir;
  std::string program;
  std::vector<std::string> args;
  CapGroup cap_group;  // the run's pids cgroup, left and removed at the end
  std::string warning;    // what the set-up could not give, said as the program starts
  // The host's path sockets the program may connect to; none: every one (the engine's own steps).
  std::optional<std::vector<std::string>> sockets;
  // Whether the program's writes of what exists, unlinks and renames are answered by the first
  // process (second_names.hpp): a run's, not the engine's own step, which runs no code of a run's.
  bool guard_writes = true;
  // Whether the run has a user namespace of its own, where the first process may keep the
  // capability that reads an undumpable caller (caller_paths.hpp).
  bool own_user = false;
  // The names the walls hold, refused by name where the program's writes are answered.
  HeldNames held;
  // The files hidden by a cover over the host's file, still hidden once the host replaces one
  // where the program's writes are answered (hidden_files.hpp).
  std::vector<std::string> hidden;
  // Hidden names missing at the start where the run may add to the folder or one above it:
  // what the host makes at or below one is hidden where the program's writes are answered.
  std::vector<std::string> hidden_once_made;
  // The folders whose entries made after the start the program reads none of (unseen_entries.hpp).
  std::vector<std::string> shut;
  // The ports no bind of the program's takes (socket_binds.hpp), where its writes are answered.
  std::vector<uint16_t> refused_ports;
};

// Never returns: ends as the program ended (its exit status, or the signal that ended it), or
// with status 71 and one line on standard error when the last steps of the set-up fail.
[[noreturn]] void run_in_own_processes(const Launch& launch);

// One line on standard error, then the end of this process with `status`.
[[noreturn]] void die(int status, const std::string& message);

}  // namespace pellakin::sandbox_exec

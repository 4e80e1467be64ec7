#pragma once
// The process entry: version request, runner guard, allocator restart, then the host mode.

namespace pellakin::entry {

[[noreturn]] void engine_main(int argc, char** argv);

// Writes the server-only message and ends the process with code 2.
[[noreturn]] void server_only_exit();

}  // namespace pellakin::entry

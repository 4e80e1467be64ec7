#pragma once
// The process entry: version request, runner guard, allocator restart, then the host mode.

#include <string_view>

namespace pellakin::entry {

[[noreturn]] void engine_main(int argc, char** argv);

// Writes the server-only message (then, for a word that is no mode, a line naming it) and ends
// the process with code 2.
[[noreturn]] void server_only_exit(std::string_view word = {});

}  // namespace pellakin::entry

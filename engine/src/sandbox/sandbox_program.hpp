#pragma once
// Where the sandbox program lives: macOS's own sandbox-exec, or on Linux the engine's
// pk-sandbox-exec, which takes the same command line.
#include <string>

namespace pellakin::sandbox {

// The program every check and every sandboxed start uses, found once per process: on macOS
// "/usr/bin/sandbox-exec"; elsewhere "pk-sandbox-exec" beside the engine executable, else on
// the engine's search path, else the path beside the engine (whose start then fails loudly).
const std::string& sandbox_program_path();

// The same search, made again now (the path above is the first search's answer).
std::string find_sandbox_program();

// The program a profile is tested with.
inline constexpr const char* kProbeProgram = "/usr/bin/true";

}  // namespace pellakin::sandbox

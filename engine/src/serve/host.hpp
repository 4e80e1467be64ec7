#pragma once
// The stand-alone server: `pellakin serve` from its command line to its ordered stop.
#include <string>
#include <vector>

namespace pellakin::serve {

// The serve mode: management words or the server; the process exit code.
int serve_command(const std::vector<std::string>& args);

}  // namespace pellakin::serve

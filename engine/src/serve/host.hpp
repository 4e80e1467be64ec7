#pragma once
// The stand-alone server: `pellakin serve` from its command line to its ordered stop.
#include <filesystem>
#include <string>
#include <vector>

#include "engine/src/core/core.hpp"
#include "engine/src/serve/run_cap.hpp"

namespace pellakin::serve {

// The engine state of a long-running host, or why it could not open (and the exit code).
struct PreparedCore {
  core::CorePtr core;
  int exit_code = 0;
  std::string error;
};

// Chooses the secret store, settles the run cap, opens the engine state and moves MCP server
// secrets left in rows to the store.
PreparedCore prepare_serve_core(const std::filesystem::path& data_dir, const RunCapChoice& choice,
                                core::EventSink sink);

// The serve mode: management words or the server; the process exit code.
int serve_command(const std::vector<std::string>& args);

}  // namespace pellakin::serve

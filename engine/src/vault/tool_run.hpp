#pragma once
// One short run of an outside tool of the vault (security, secret-tool, gh, curl, op, bw):
// arguments as a list, PATH set to the given search path, the service's variables and the
// password-manager session removed from what it inherits, a time limit that ends its process
// group, and "Could not start the helper" / "The helper timed out" as the two failures.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::vault {

struct ToolRun {
  std::string program;  // a path
  std::vector<std::string> args;
  std::optional<std::string> input;  // absent: standard input is the null device
  std::string path;                  // the child's PATH
  std::chrono::milliseconds limit{std::chrono::seconds(10)};
  // Set after the clean-up (the Bitwarden session, for bw only).
  std::map<std::string, std::string> env;
};

struct ToolOutput {
  std::string out;
  std::string err;
  bool success = false;  // exit status 0
};

// Blocks the calling thread.
Result<ToolOutput> run_tool(const ToolRun& run);

}  // namespace pellakin::vault

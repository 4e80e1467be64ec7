#pragma once
// One event of a coding-assistant session file, as the ingest parses it.
#include <cstdint>
#include <optional>
#include <string>

namespace pellakin::desktop::agents {

struct AgentEvent {
  std::optional<std::string> cwd;
  std::optional<std::string> git_branch;
  int64_t at_ms = 0;
  uint8_t kind = 0;

  bool operator==(const AgentEvent&) const = default;
};

}  // namespace pellakin::desktop::agents

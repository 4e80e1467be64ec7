#pragma once
// The tool calls a run was refused: the one-sentence blocker note and the list kept with it.
#include <optional>
#include <string>
#include <vector>

namespace pellakin::pipeline {

// A refused tool call: the tool and what it was asked to do.
struct BlockedCall {
  std::string tool;
  std::optional<std::string> detail;
  bool operator==(const BlockedCall&) const = default;
};

// "Blocked {n} tool call(s): {first five}" and " and {n - 5} more"; nothing without calls.
std::optional<std::string> summarize_blocked_calls(const std::vector<BlockedCall>& calls);

// {"denials":[{"tool":...,"command":... or null},...]}, compact.
std::string serialize_denials(const std::vector<BlockedCall>& calls);

}  // namespace pellakin::pipeline

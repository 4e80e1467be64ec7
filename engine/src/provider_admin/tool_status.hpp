#pragma once
// Which of the three outside programs the engine leans on are installed: claude, codex and the
// page reader's browser vorn, each probed for its version.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::provider_admin {

struct ToolStatus {
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::string name;  // "claude", "codex" or "vorn", whatever was searched
  bool found = false;
};

// Reads the settings, then probes the three programs side by side; always in the order claude,
// codex, vorn. Blocks. Fails only when the settings cannot be read.
Result<std::vector<ToolStatus>> probe_agent_tools(core::Core& core);

// [{"name","found","path","version"}, ...] in probe order.
Json tool_status_json(const std::vector<ToolStatus>& tools);

rt::Task<dispatch::CommandReply> tool_status_command(dispatch::CommandContext ctx, dispatch::Args);

}  // namespace pellakin::provider_admin

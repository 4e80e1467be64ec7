#pragma once
// Which code editors this computer has: a launcher on the tool path or an application bundle.
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

struct EditorAvailability {
  std::string id;
  std::string name;
  bool available = false;
};

// The nine editors in their fixed order, then Finder (always available).
std::vector<EditorAvailability> list_editors(const std::string& tool_path, const std::optional<std::string>& home);

Result<dispatch::BlockingJob> list_editors_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

}  // namespace pellakin::workspace

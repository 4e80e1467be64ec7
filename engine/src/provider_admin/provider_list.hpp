#pragma once
// Which providers this machine can use: the two agent programs, the nine agent-protocol agents
// and the user's own providers, each with where its program is, its version and its models.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::provider_admin {

struct ToolProbe {
  std::optional<std::string> path;
  std::optional<std::string> version;
  bool installed = false;
};

// The first line that is not blank once trimmed, without its line end; none when there is none.
std::optional<std::string> first_nonblank_line(std::string_view text);

// Looks the program up along `search_path` and asks it for "--version" (3 seconds at most, the
// scrubbed environment, PATH = `search_path`). Blocks; never fails.
ToolProbe probe_tool_version(const std::string& program, const std::string& search_path);

// Probes every program side by side on the blocking pool, so the whole takes the slowest one's
// time; in the programs' order, each the probe or why its job failed. Blocks.
std::vector<Result<ToolProbe>> probe_tool_versions(const std::vector<std::string>& programs,
                                                   const std::string& search_path);

// The whole list, in order: claude, codex, the nine agents, the custom providers. Blocks (the
// probes run side by side on the blocking pool).
Result<Json> list_providers(core::Core& core);

}  // namespace pellakin::provider_admin

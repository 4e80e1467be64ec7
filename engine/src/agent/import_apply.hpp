#pragma once
// `import_apply`: the agents of another desktop application (its scan is tarnwick_scan.hpp)
// created as engine agents, with their titles, descriptions, avatars and memories.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

struct ImportCounts {
  int64_t agents = 0;
  int64_t memories = 0;
};

// `names` none: every candidate. A failure ends the import; what was created before it stays.
Result<ImportCounts> import_agents(const core::CorePtr& core, const std::string& source,
                                   const std::optional<std::string>& path,
                                   const std::optional<std::vector<std::string>>& names);
// The first of "{name}", "{name} (imported)", "{name} (imported 2)", ... that no agent has.
std::string free_agent_name(const std::string& name, const std::vector<std::string>& taken);

struct ImportApplyRequest {
  std::string source;
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> names;
};
inline constexpr auto import_apply_args = dispatch::arg_fields<ImportApplyRequest>({
    dispatch::arg<&ImportApplyRequest::source>("source"),
    dispatch::arg<&ImportApplyRequest::path>("path", dispatch::TextUse::system),
    dispatch::arg<&ImportApplyRequest::names>("names", dispatch::TextUse::system),
});
rt::Task<dispatch::CommandReply> import_apply_command(dispatch::CommandContext ctx, ImportApplyRequest r);

}  // namespace pellakin::agent

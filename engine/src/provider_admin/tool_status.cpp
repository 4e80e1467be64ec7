#include "engine/src/provider_admin/tool_status.hpp"

#include <utility>

#include "engine/src/core/core.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/provider_admin/provider_list.hpp"

namespace pellakin::provider_admin {

Result<std::vector<ToolStatus>> probe_agent_tools(core::Core& core) {
  auto settings = core::load_settings(core);
  if (!settings) return std::unexpected(settings.error());
  std::string vorn = "vorn";
  if (settings->browser == "vorn" && settings->browser_path) vorn = *settings->browser_path;
  const std::pair<std::string, std::string> wanted[] = {
      {"claude", core.claude_program}, {"codex", core.codex_program}, {"vorn", vorn}};
  std::vector<std::string> programs;
  for (const auto& [name, program] : wanted) programs.push_back(program);
  auto probes = probe_tool_versions(programs, core.child_path.snapshot());
  std::vector<ToolStatus> out;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    ToolStatus status;
    status.name = wanted[i].first;
    // A probe that failed to run reports the program as not found rather than failing the list.
    if (auto& probe = probes[i]) {
      status.found = probe->installed;
      status.path = std::move(probe->path);
      status.version = std::move(probe->version);
    }
    out.push_back(std::move(status));
  }
  return out;
}

Json tool_status_json(const std::vector<ToolStatus>& tools) {
  Json out = Json::array();
  for (const auto& t : tools) {
    Json row = Json::object();
    row["name"] = t.name;
    row["found"] = t.found;
    row["path"] = t.path ? Json(*t.path) : Json(nullptr);
    row["version"] = t.version ? Json(*t.version) : Json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

rt::Task<dispatch::CommandReply> tool_status_command(dispatch::CommandContext ctx, dispatch::Args) {
  core::CorePtr core = ctx.core;
  auto probe = [core] { return probe_agent_tools(*core); };
  auto job = rt::run_blocking(std::move(probe));
  auto tools = co_await std::move(job);
  if (!tools) co_return std::unexpected(tools.error());
  co_return json::write(tool_status_json(*tools));
}

}  // namespace pellakin::provider_admin

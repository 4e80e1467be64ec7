#include "engine/src/provider_admin/tool_status.hpp"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/load_settings.hpp"
#include "engine/src/provider_admin/provider_list.hpp"

namespace pellakin::provider_admin {

Result<std::vector<ToolStatus>> probe_agent_tools(core::Core& core) {
  auto settings = db::load_settings(core);
  if (!settings) return std::unexpected(settings.error());
  std::string vorn = "vorn";
  if (settings->browser == "vorn" && settings->browser_path) vorn = *settings->browser_path;
  const std::pair<std::string, std::string> wanted[] = {
      {"claude", core.claude_program}, {"codex", core.codex_program}, {"vorn", vorn}};
  const std::string search_path = core.child_path.snapshot();

  // Side by side: each probe bounds its own version run, so the whole takes the slowest one's time.
  std::vector<std::future<ToolProbe>> pending;
  for (const auto& [name, program] : wanted) {
    auto promise = std::make_shared<std::promise<ToolProbe>>();
    pending.push_back(promise->get_future());
    rt::submit_blocking([promise, program, search_path] {
      try {
        promise->set_value(probe_tool_version(program, search_path));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  }
  std::vector<ToolStatus> out;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    ToolStatus status;
    status.name = wanted[i].first;
    try {
      auto probe = pending[i].get();
      status.found = probe.installed;
      status.path = std::move(probe.path);
      status.version = std::move(probe.version);
    } catch (...) {
      // A probe that failed to run reports the program as not found rather than failing the list.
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

rt::Task<dispatch::CommandReply> tool_status_command(dispatch::CommandContext ctx, Json) {
  core::CorePtr core = ctx.core;
  auto probe = [core] { return probe_agent_tools(*core); };
  auto job = rt::run_blocking(std::move(probe));
  auto tools = co_await std::move(job);
  if (!tools) co_return std::unexpected(tools.error());
  co_return json::write(tool_status_json(*tools));
}

}  // namespace pellakin::provider_admin

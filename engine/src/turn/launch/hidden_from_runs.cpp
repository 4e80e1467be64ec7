#include "engine/src/turn/launch/hidden_from_runs.hpp"

#include <algorithm>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/sandbox/credential_stores.hpp"
#include "engine/src/sandbox/hidden_paths.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/turn/launch/launch.hpp"

namespace pellakin::turn {

Result<std::vector<std::string>> hidden_from_runs(core::Core& core, const std::string& folder,
                                                  const std::string& agent_id) {
  const std::string here = sandbox::canonicalize_lenient(folder);
  auto agents = core.with_db([](sqlite::Database& db) { return agent::list_agent_rows(db); });
  if (!agents) return failf("The agents could not be read ({})", agents.error().message);
  std::vector<std::string> out;
  auto it = std::find_if(agents->begin(), agents->end(), [&](const agent::Agent& a) { return a.id == agent_id; });
  if (it == agents->end()) return out;
  const std::vector<sandbox::StepWriter> writer = {step_writer(core, *it)};
  auto request = sandbox::engine_step_request(step_env(core), writer, sandbox::canonicalize_lenient(it->workspace));
  if (!request || !*request) return out;
  auto view = sandbox::RunView::of(**request);
  if (!view) return failf("the sandbox's walls could not be read ({})", view.error());
  return view->hidden_below(here);
}

std::vector<std::string> hidden_in_home(core::Core& core) {
  sandbox::SandboxRequest req;
  sandbox::place_users_folders(step_env(core), req);
  return sandbox::hidden_by_name(req);
}

std::vector<std::string> held_in_home(core::Core& core) {
  sandbox::SandboxRequest req;
  sandbox::place_users_folders(step_env(core), req);
  std::vector<std::string> out;
  for (auto name : sandbox::kProtectedFolders) {
    const bool holds_cache = std::any_of(sandbox::kCachesInProtectedFolders.begin(), sandbox::kCachesInProtectedFolders.end(),
                                         [&](std::string_view cache) { return cache.starts_with(std::string(name) + "/"); });
    if (!holds_cache)
      for (auto& place : sandbox::home_places(req, name)) out.push_back(std::move(place));
  }
  for (auto& place : sandbox::home_places(req, sandbox::kProtectedFiles)) out.push_back(std::move(place));
  return out;
}

}  // namespace pellakin::turn

#include "engine/src/workspace/folder_resolution.hpp"

#include <filesystem>

#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/agents.hpp"

namespace pellakin::workspace {

Result<std::string> resolve_workspace_folder(core::Core& core, const std::string& agent_id,
                                             std::optional<int64_t> thread_id) {
  auto agent = core::get_agent(core, agent_id);
  if (!agent) return fail("agent not found");
  // The database lock is held only for the thread check; thread_workdir takes it again itself.
  auto checked = core.with_db([&](sqlite::Database& db) { return chat::check_agent_thread(db, agent_id, thread_id); });
  if (!checked) return std::unexpected(checked.error());
  auto selector = thread_id ? approvals::ThreadSelector::of(*thread_id) : approvals::ThreadSelector::no_thread();
  const std::string folder = approvals::thread_workdir(core, agent->workspace, selector);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) return fail("Workspace not found");
  return canonical.string();
}

}  // namespace pellakin::workspace

#include "engine/src/workspace/folder_resolution.hpp"

#include <filesystem>

#include "engine/src/coding_git/thread_context.hpp"

namespace pellakin::workspace {

Result<std::string> resolve_workspace_folder(core::Core& core, const std::string& agent_id,
                                             std::optional<int64_t> thread_id) {
  auto context = coding_git::agent_thread_context(core, agent_id, thread_id);
  if (!context) return std::unexpected(context.error());
  std::error_code ec;
  auto canonical = std::filesystem::canonical(context->folder, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) return fail("Workspace not found");
  return canonical.string();
}

}  // namespace pellakin::workspace

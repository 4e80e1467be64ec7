#include "engine/src/coding_git/thread_context.hpp"

#include <filesystem>

#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/agents.hpp"

namespace pellakin::coding_git {

Result<AgentThreadContext> agent_thread_context(core::Core& core, const std::string& agent_id,
                                                std::optional<int64_t> thread_id) {
  auto agent = core::get_agent(core, agent_id);
  if (!agent) return fail("agent not found");
  auto checked = core.with_db([&](sqlite::Database& db) { return chat::check_agent_thread(db, agent_id, thread_id); });
  if (!checked) return std::unexpected(checked.error());
  auto selector = thread_id ? approvals::ThreadSelector::of(*thread_id) : approvals::ThreadSelector::no_thread();
  std::string folder = approvals::thread_workdir(core, agent->workspace, selector);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail("Workspace not found");
  return AgentThreadContext{std::move(*agent), std::move(folder)};
}

rt::Task<Result<AgentThreadContext>> chat_context(core::CorePtr core, ChatArgs chat) {
  auto read = [&] { return agent_thread_context(*core, chat.agent_id, chat.thread_id); };
  auto reading = rt::run_blocking(read);
  co_return co_await std::move(reading);
}

}  // namespace pellakin::coding_git

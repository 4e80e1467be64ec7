#include "engine/src/turn/refusals_told.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "engine/src/chat/post_message.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/program_folders.hpp"
#include "engine/src/sandbox/refused_writes.hpp"

namespace pellakin::turn {

std::optional<std::string> refusal_journal_of(const core::Core& core, const agent::Agent& agent,
                                              const std::optional<std::string>& folder) {
  std::string journal =
      sandbox::refusal_journal(core.data_dir.string(), agent.id, folder.value_or(agent.workspace), true);
  if (journal.empty()) return std::nullopt;
  return journal;
}

namespace {

void tell_refusals(core::Core& core, const agent::Agent& agent, std::optional<int64_t> thread_id,
                   const std::optional<std::string>& folder) {
  const std::string journal =
      sandbox::refusal_journal(core.data_dir.string(), agent.id, folder.value_or(agent.workspace), false);
  std::error_code ec;
  if (journal.empty() || !std::filesystem::exists(journal, ec)) return;
  const auto refusals = sandbox::take_refusals(journal);
  if (refusals.empty()) return;
  sandbox::RefusalPlace place;
  if (const char* home = std::getenv("HOME"); home && *home == '/') place.home = sandbox::canonicalize_lenient(home);
  place.roots.push_back(sandbox::canonicalize_lenient(agent.workspace));
  for (const auto& extra : agent.extra_dirs) place.roots.push_back(sandbox::canonicalize_lenient(extra));
  if (folder) place.roots.push_back(sandbox::canonicalize_lenient(*folder));
  const char* path = std::getenv("PATH");
  for (std::string_view list : {std::string_view(path ? path : ""), std::string_view(sandbox::login_shell_search_path())})
    for (const auto& folder : sandbox::absolute_path_folders(list))
      place.search_path.push_back(sandbox::canonicalize_lenient(folder));
  for (const auto& notice : sandbox::refusal_notices(refusals, place))
    chat::post_agent_message(core, agent.id, thread_id, "system", notice);
}

}  // namespace

rt::Task<void> tell_refusals_after(core::CorePtr core, agent::Agent agent, std::optional<int64_t> thread_id,
                                   std::optional<std::string> folder) {
  auto tell = [core, agent = std::move(agent), thread_id, folder = std::move(folder)] {
    tell_refusals(*core, agent, thread_id, folder);
  };
  co_await rt::run_blocking(std::move(tell));
}

}  // namespace pellakin::turn

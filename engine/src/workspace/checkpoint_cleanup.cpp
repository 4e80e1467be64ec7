#include "engine/src/workspace/checkpoint_cleanup.hpp"

#include <filesystem>
#include <set>
#include <vector>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/coding_git/checkpoint_prune.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/pipeline/checkpoint_refs.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/workspace/worktree_cleanup.hpp"

namespace pellakin::workspace {

namespace {

std::vector<agent::Agent> coding_agents(core::Core& core, bool& listed) {
  auto rows = core.with_db([](sqlite::Database& db) { return agent::list_agent_rows(db); });
  listed = rows.has_value();
  std::vector<agent::Agent> kept;
  if (!rows) return kept;
  for (auto& a : *rows) {
    if (a.coding.enabled) kept.push_back(std::move(a));
  }
  return kept;
}

rt::Task<void> clean_agent_checkpoint_refs(core::CorePtr core, agent::Agent agent) {
  std::error_code ec;
  if (agent.workspace.empty() || !std::filesystem::is_directory(agent.workspace, ec)) co_return;
  auto filters = co_await coding_git::git_filter_config(agent.workspace);
  if (!filters) co_return;
  std::vector<std::string> args = {"for-each-ref", "--format=%(refname)", "refs/pellakin/ck"};
  auto listed = co_await coding_git::checkpoint_git(agent.workspace, *filters, args);
  if (!listed || listed->out.empty()) co_return;
  pipeline::CheckpointPairs pairs;
  std::string_view text = listed->out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto pair = pipeline::parse_checkpoint_ref(line)) pairs.insert(std::move(*pair));
  }
  const std::string key = coding_git::sanitize_ref_piece(agent.id);
  auto gone = co_await rt::run_blocking([&] {
    std::vector<int64_t> ids;
    while (auto id = pipeline::next_stale_checkpoint_task(pairs, key, agent.id, *core)) ids.push_back(*id);
    return ids;
  });
  if (gone && !gone->empty()) co_await coding_git::delete_checkpoint_refs(agent.workspace, agent.id, std::move(*gone));
}

}  // namespace

rt::Task<void> checkpoint_cleanup_pass(core::CorePtr core) {
  bool listed = false;
  auto first = co_await rt::run_blocking([&] { return coding_agents(*core, listed); });
  if (!first || !listed || first->empty()) co_return;
  (void)co_await worktree_cleanup_core(core, false, true);
  co_await coding_git::prune_checkpoints(core, std::nullopt);
  auto agents = co_await rt::run_blocking([&] { return coding_agents(*core, listed); });
  if (!agents || !listed) co_return;
  for (auto& agent : *agents) co_await clean_agent_checkpoint_refs(core, std::move(agent));
}

rt::Task<void> checkpoint_cleanup_task(core::CorePtr core, std::chrono::seconds first, std::chrono::seconds every) {
  co_await rt::sleep_for(first);
  while (true) {
    co_await checkpoint_cleanup_pass(core);
    co_await rt::sleep_for(every);
  }
}

}  // namespace pellakin::workspace

#include "engine/src/workspace/checkpoint_cleanup.hpp"

#include <charconv>
#include <filesystem>
#include <set>
#include <vector>

#include "engine/src/agent/record/agent_rows.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/workspace/worktree_cleanup.hpp"

namespace pellakin::workspace {

namespace {

constexpr std::string_view checkpoint_ref_prefix = "refs/pellakin/ck/";

// Whether the refs must stay. A task of the same id that belongs to another agent keeps them:
// two agent ids can share one ref key ("a b" and "a_b").
std::optional<bool> task_holds_checkpoint(core::Core& core, const std::string& agent_id, int64_t task_id) {
  auto held = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM tasks WHERE id = ?1 AND (agent_id <> ?2 OR checkpoint_before IS NOT NULL "
        "OR checkpoint_after IS NOT NULL OR status IN ('running', 'queued')))",
        task_id, agent_id);
  });
  if (!held || !*held) return std::nullopt;
  return **held != 0;
}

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
  std::set<std::pair<std::string, int64_t>> pairs;
  std::string_view text = listed->out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto pair = parse_checkpoint_ref(line)) pairs.insert(std::move(*pair));
  }
  const std::string key = coding_git::sanitize_ref_piece(agent.id);
  std::vector<int64_t> gone;
  for (const auto& [ref_key, task_id] : pairs) {
    if (ref_key != key) continue;
    auto holds = co_await rt::run_blocking([&] { return task_holds_checkpoint(*core, agent.id, task_id); });
    if (holds && *holds && !**holds) gone.push_back(task_id);
  }
  if (!gone.empty()) co_await coding_git::delete_checkpoint_refs(agent.workspace, agent.id, std::move(gone));
}

}  // namespace

std::optional<std::pair<std::string, int64_t>> parse_checkpoint_ref(std::string_view line) {
  if (!line.starts_with(checkpoint_ref_prefix)) return std::nullopt;
  auto rest = line.substr(checkpoint_ref_prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string key(rest.substr(0, slash));
  auto task = rest.substr(slash + 1);
  task = task.substr(0, task.find('/'));
  if (!task.empty() && task.front() == '+') {
    task.remove_prefix(1);
    if (task.empty() || task.front() < '0' || task.front() > '9') return std::nullopt;
  }
  int64_t id = 0;
  auto [end, ec] = std::from_chars(task.data(), task.data() + task.size(), id);
  if (ec != std::errc() || end != task.data() + task.size()) return std::nullopt;
  return std::pair{std::move(key), id};
}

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

#include "engine/src/cloud/swarm_spawn.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/cloud/swarm_caller.hpp"
#include "engine/src/cloud/swarm_records.hpp"
#include "engine/src/cloud/swarm_start.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/goals/goal_facts.hpp"
#include "engine/src/pipeline/run_slot_check.hpp"
#include "engine/src/pipeline/usage_hold.hpp"

namespace pellakin::cloud {
namespace {

constexpr std::string_view swarm_job_suffix =
    "\n\n(Swarm job: you work alone in your own git worktree, in parallel with other jobs. Change only what this "
    "job needs. The thread that started you merges your branch; uncommitted changes are committed for you.)";

struct PreparedJob {
  std::string title;
  std::string prompt;
  int64_t thread_id = 0;
};

// Spawns of the whole process count and insert their jobs one at a time.
std::mutex& spawn_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

Result<std::vector<PreparedJob>> prepare_jobs(const std::vector<SwarmJob>& jobs) {
  std::vector<PreparedJob> out;
  for (const auto& job : jobs) {
    std::string_view title = text::trim(job.title);
    std::string_view prompt = text::trim(job.prompt);
    if (title.empty() || prompt.empty()) return fail("Each job needs a title and a prompt");
    // The title names the job's thread, which holds one line.
    if (text::holds_control_or_line_break(title)) return fail("A job title must be one line, without control characters");
    if (text::char_count(prompt) > max_job_prompt_chars) return fail("A job prompt is too long");
    out.push_back({text::copy_n_chars(title, max_job_title_chars), std::string(prompt) + std::string(swarm_job_suffix)});
  }
  return out;
}

// Jobs of the agent not integrated yet that are preparing or whose thread has a queued or
// running task.
Result<int64_t> count_unfinished_jobs(sqlite::Database& db, std::string_view agent_id) {
  static const std::string sql = fmt::format(
      "SELECT COUNT(*) FROM swarm_children s WHERE s.agent_id = ?1 AND s.integrated_at IS NULL"
      " AND EXISTS(SELECT 1 FROM threads t WHERE t.id = s.child_id) AND {}",
      swarm_job_under_way_sql);
  auto n = db.query_value<int64_t>(sql, agent_id);
  if (!n) return fail(n.error().message);
  return n->value_or(0);
}

Result<int64_t> count_boxes_in_use(sqlite::Database& db, std::string_view agent_id) {
  static const std::string sql = fmt::format(
      "SELECT COUNT(*) FROM swarm_cloud c JOIN swarm_children s ON s.child_id = c.child_id"
      " WHERE c.agent_id = ?1 AND s.integrated_at IS NULL AND {}",
      swarm_job_under_way_sql);
  auto n = db.query_value<int64_t>(sql, agent_id);
  if (!n) return fail(n.error().message);
  return n->value_or(0);
}

void drop_created_threads(core::Core& core, const std::vector<PreparedJob>& jobs) {
  for (const auto& job : jobs) {
    if (job.thread_id == 0) continue;
    mark_swarm_child_preparing(core.data_dir, job.thread_id, false);
    (void)chat::delete_thread_data(core, job.thread_id);
  }
}

// Steps under the spawn lock: the limits counted afresh, then the threads and rows written.
Status record_jobs(core::Core& core, const std::string& agent_id, int64_t parent_id, const std::string& base,
                   std::vector<PreparedJob>& jobs, std::optional<uint32_t> max_boxes) {
  std::lock_guard serial(spawn_lock());
  const auto wanted = static_cast<int64_t>(jobs.size());
  auto limits = core.with_db([&](sqlite::Database& db) -> Status {
    if (auto cleaned = clean_swarm_children(core, db); !cleaned) return cleaned;
    auto unfinished = count_unfinished_jobs(db, agent_id);
    if (!unfinished) return std::unexpected(unfinished.error());
    if (*unfinished + wanted > max_unfinished_jobs)
      return failf("This bot already has {} swarm jobs preparing, queued or running; at most {}", *unfinished,
                   max_unfinished_jobs);
    if (!max_boxes) return {};
    if (auto made = ensure_swarm_cloud_table(db); !made) return made;
    auto in_use = count_boxes_in_use(db, agent_id);
    if (!in_use) return std::unexpected(in_use.error());
    const int64_t limit = *max_boxes;
    if (*in_use + wanted > limit)
      return failf("Cloud allows {} boxes at once for this bot (Agent > Cloud) and {} are in use; give at most {} "
                   "jobs or wait",
                   limit, *in_use, std::max<int64_t>(0, limit - *in_use));
    return {};
  });
  if (!limits) return limits;
  for (auto& job : jobs) {
    auto thread = chat::insert_thread_row(core, agent_id, job.title);
    if (!thread) {
      drop_created_threads(core, jobs);
      return std::unexpected(thread.error());
    }
    job.thread_id = thread->id;
    mark_swarm_child_preparing(core.data_dir, job.thread_id, true);
  }
  auto inserted = core.with_db([&](sqlite::Database& db) -> Status {
    if (auto made = ensure_swarm_children_table(db); !made) return made;
    const int64_t now = now_unix_ms();
    for (const auto& job : jobs) {
      auto row = db.execute(
          "INSERT INTO swarm_children (child_id, agent_id, parent_id, title, base, state, created_at)"
          " VALUES (?1, ?2, ?3, ?4, ?5, 'preparing', ?6)",
          job.thread_id, agent_id, parent_id, job.title, base, now);
      if (!row) return fail(row.error().message);
    }
    if (!max_boxes) return {};
    if (auto made = ensure_swarm_cloud_table(db); !made) return made;
    const int64_t cloud_now = now_unix_ms();
    for (const auto& job : jobs) {
      auto row = db.execute("INSERT OR REPLACE INTO swarm_cloud (child_id, agent_id, created_at) VALUES (?1, ?2, ?3)",
                            job.thread_id, agent_id, cloud_now);
      if (!row) return fail(row.error().message);
    }
    return {};
  });
  if (!inserted) drop_created_threads(core, jobs);
  return inserted;
}

bool has_worktree_setup(const agent::AgentCoding& coding) {
  if (coding.setup_script) return true;
  for (const auto& script : coding.scripts)
    if (script.run_on_worktree_create) return true;
  return false;
}

}  // namespace

rt::Task<Result<Json>> spawn_swarm_jobs(core::CorePtr core, SwarmSpawn request) {
  auto agent = core::get_agent(*core, request.agent);
  if (!agent) co_return fail("agent not found");
  if (!swarm_allowed(*core, *agent)) co_return fail(std::string(swarm_refusal));
  auto parent_id = swarm_parent_thread(*core, request.agent, request.task);
  if (!parent_id) co_return std::unexpected(parent_id.error());
  if (is_swarm_child(*core, *parent_id)) co_return fail(std::string(swarm_job_cannot_spawn));
  auto parent = load_agent_thread(*core, request.agent, *parent_id);
  if (!parent) co_return std::unexpected(parent.error());
  if (parent->interaction == "plan" || agent->access == "readonly")
    co_return fail("Swarm jobs change files; not available in plan mode or read-only");
  auto worktree = require_worktree_thread(*parent);
  if (!worktree) co_return std::unexpected(worktree.error());
  const int64_t runs = pipeline::parallel_slots(agent->coding.enabled, agent->coding.parallel_runs);
  if (request.jobs.empty()) co_return fail("Give at least one job");
  if (static_cast<int64_t>(request.jobs.size()) > std::min(runs, max_jobs_per_call))
    co_return failf("At most {} jobs per call for this bot (its parallel runs)", runs);
  auto jobs = prepare_jobs(request.jobs);
  if (!jobs) co_return std::unexpected(jobs.error());

  auto checked = coding_git::check_git_folder(worktree->path);
  auto filters = co_await std::move(checked);
  if (!filters) co_return std::unexpected(filters.error());
  auto head_read = coding_git::run_git_capture(worktree->path, *filters, {"rev-parse", "HEAD"});
  auto head = co_await std::move(head_read);
  if (!head) co_return std::unexpected(head.error());
  const std::string base(text::trim(*head));
  auto status_read = coding_git::git_status_porcelain(worktree->path, true);
  const auto parent_status = co_await std::move(status_read);

  std::optional<uint32_t> max_boxes;
  if (agent->cloud.enabled && agent->provider == "claude") max_boxes = agent->cloud.max_boxes;
  if (auto recorded = record_jobs(*core, agent->id, *parent_id, base, *jobs, max_boxes); !recorded)
    co_return std::unexpected(recorded.error());

  const bool no_secrets = request.task && goals::task_no_secrets(*core, *request.task);
  // A job waiting for a free run may come up after the user widened the agent.
  const run::TaskSender sender = approvals::task_sender_of(*agent, approvals::calling_run_reach(*core, *agent));
  for (const auto& job : *jobs) {
    rt::spawn(start_swarm_child(
        SwarmStart{core, agent->id, worktree->branch, base, job.thread_id, job.prompt, no_secrets, sender}));
  }

  Json listed = Json::array();
  for (const auto& job : *jobs) listed.push_back(Json{{"threadId", job.thread_id}, {"title", job.title}});
  Json notes = Json::array();
  notes.push_back("This run uses one of the bot's parallel runs: end your turn now so every job can run at once.");
  if (!has_worktree_setup(agent->coding)) {
    notes.push_back(
        "No setup script is configured for this bot: the new worktrees start without installed dependencies "
        "(node_modules, target, ...). Install them in each job if needed.");
  }
  if (!parent_status.clean)
    notes.push_back("This thread's worktree has uncommitted changes; the jobs start from its last commit and do not see them.");
  if (pipeline::has_live_usage_hold(*core, agent->id))
    notes.push_back("This bot is paused by a usage limit: the jobs wait in the queue until it resumes.");
  if (max_boxes) {
    notes.push_back(
        "These jobs run in cloud boxes (one each, headless, no Pellakin tools); their commits come back to their "
        "worktrees when they end.");
  }
  Json answer = Json::object();
  answer["jobs"] = std::move(listed);
  answer["notes"] = std::move(notes);
  co_return answer;
}

}  // namespace pellakin::cloud

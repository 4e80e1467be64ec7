#include "engine/src/cloud/swarm_integrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/core/clock.hpp"
#include "base/core/random.hpp"
#include "base/core/stable_sort.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/cloud/swarm_caller.hpp"
#include "engine/src/cloud/swarm_records.hpp"
#include "engine/src/cloud/swarm_start.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/stage_changes.hpp"
#include "engine/src/coding_git/thread_workspace.hpp"
#include "engine/src/coding_git/worktree_remove.hpp"
#include "engine/src/core/one_shot.hpp"

namespace pellakin::cloud {
namespace {

namespace stdfs = std::filesystem;
using coding_git::git_long_limit;

bool folder_exists(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && stdfs::is_directory(*path, ec);
}

rt::Task<std::vector<std::string>> filters_of(std::string folder) {
  auto reading = coding_git::git_filter_config(std::move(folder));
  auto filters = co_await std::move(reading);
  co_return filters.value_or(std::vector<std::string>{});
}

void add_lines(std::set<std::string>& into, const std::optional<std::string>& output) {
  if (!output) return;
  for (auto& line : coding_git::non_blank_lines(*output)) into.insert(std::move(line));
}

rt::Task<int64_t> count_changed_files(std::string worktree, std::string base) {
  auto leading = co_await filters_of(worktree);
  std::set<std::string> paths;
  auto diff = coding_git::git_output_text(worktree, leading, {"diff", "--name-only", base});
  add_lines(paths, co_await std::move(diff));
  auto untracked = coding_git::git_output_text(worktree, leading, {"ls-files", "--others", "--exclude-standard"});
  add_lines(paths, co_await std::move(untracked));
  co_return static_cast<int64_t>(paths.size());
}

bool has_cloud_row(core::Core& core, int64_t child_id) {
  return core.with_db([&](sqlite::Database& db) {
    if (!ensure_swarm_cloud_table(db)) return false;
    auto v = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM swarm_cloud WHERE child_id = ?1)", child_id);
    return v && *v && **v != 0;
  });
}

// git's short account of a failed run, or the reason it could not run.
std::string git_error_text(const Result<process::CommandOutput>& run) {
  if (!run) return run.error();
  return coding_git::git_output_lines(*run);
}

struct Candidate {
  int64_t thread_id = 0;
  std::string title;
  std::string worktree;
  std::string branch;
};

struct Scratch {
  std::string branch;
  std::string folder;
};

rt::Task<void> remove_scratch(std::string parent, std::vector<std::string> leading, Scratch scratch) {
  process::Command remove =
      coding_git::git_command_writing(parent, leading, stdfs::path(scratch.folder).parent_path().string());
  remove.args({"worktree", "remove", "--force", "--force", "--", scratch.folder});
  (void)co_await process::command_output(std::move(remove), git_long_limit);
  std::error_code ec;
  const stdfs::path holder = stdfs::path(scratch.folder).parent_path();
  stdfs::remove_all(holder, ec);
  stdfs::remove(holder.parent_path(), ec);  // the last scratch's folder goes with it
  // The prune sees every worktree of the repository: inside a run's walls the others would look
  // gone.
  process::Command prune = coding_git::git_config_command(parent, leading);
  prune.args({"worktree", "prune"});
  (void)co_await process::command_output(std::move(prune), git_long_limit);
  // After the prune, as the prune: the walls found while the scratch was checked out hold its
  // branch (another checkout's) a moment longer, and this branch is the engine's own.
  process::Command deleting = coding_git::git_config_command(parent, leading);
  deleting.args(std::vector<std::string>{"branch", "-D", "--", scratch.branch});
  (void)co_await process::command_output(std::move(deleting), git_long_limit);
}

// Merges the jobs one by one into the scratch worktree, then moves the parent's branch.
rt::Task<Result<SwarmIntegration>> merge_into_parent(core::Core& core, const ThreadWorktree& parent,
                                                     const std::vector<std::string>& leading, const Scratch& scratch,
                                                     const std::vector<Candidate>& merging, SwarmIntegration outcome) {
  for (const auto& job : merging) {
    auto head_read = coding_git::run_git_capture(scratch.folder, leading, {"rev-parse", "HEAD"});
    auto before = co_await std::move(head_read);
    if (!before) co_return std::unexpected(before.error());
    auto merging_run =
        coding_git::git_output(scratch.folder, leading, {"merge", "--no-ff", "--no-edit", job.branch}, git_long_limit);
    auto merged = co_await std::move(merging_run);
    if (!merged) co_return std::unexpected(merged.error());
    if (merged->success()) {
      outcome.merged.push_back(job.thread_id);
      continue;
    }
    auto listing = coding_git::git_output_text(scratch.folder, leading, {"diff", "--name-only", "--diff-filter=U"});
    auto conflicted = co_await std::move(listing);
    std::vector<std::string> files = conflicted ? coding_git::non_blank_lines(*conflicted) : std::vector<std::string>{};
    auto aborting = coding_git::git_output(scratch.folder, leading, {"merge", "--abort"});
    (void)co_await std::move(aborting);
    if (files.empty()) {
      // git could not take this job at all (its own configuration in the job's tree, such as a
      // refused `.gitmodules`): it is skipped with git's reason and the others are merged. git
      // may have stopped after making the merge commit, so the scratch goes back to where it was.
      auto resetting = coding_git::git_output(scratch.folder, leading,
                                              {"reset", "-q", "--hard", std::string(text::trim(*before))});
      auto reset = co_await std::move(resetting);
      if (!reset || !reset->success())
        co_return failf("Could not merge thread {}: {}", job.thread_id, coding_git::git_output_lines(*merged));
      std::string why = coding_git::git_output_lines(*merged);
      outcome.skipped.emplace_back(job.thread_id, "git could not merge it: " + (why.empty() ? "it failed" : why));
      continue;
    }
    outcome.note = fmt::format(
        "Thread {} conflicts with the jobs merged before it. Nothing changed on {}: resolve it (read that thread's "
        "diff, fix it there or here, then commit) and call integrate again.",
        job.thread_id, parent.branch);
    outcome.conflict = SwarmConflict{job.thread_id, std::move(files)};
    co_return outcome;
  }
  stable_sort_by(outcome.skipped, [](const auto& a, const auto& b) { return a.first < b.first; });
  if (outcome.merged.empty()) {
    outcome.note = "No job could be merged.";
    co_return outcome;
  }
  auto forwarding = coding_git::git_output(parent.path, leading, {"merge", "--ff-only", scratch.branch}, git_long_limit);
  auto forwarded = co_await std::move(forwarding);
  if (!forwarded || !forwarded->success())
    co_return failf("Could not move {} to the merge: {}", parent.branch, git_error_text(forwarded));
  const int64_t now = now_unix_ms();
  core.with_db([&](sqlite::Database& db) {
    for (int64_t id : outcome.merged)
      (void)db.execute("UPDATE swarm_children SET integrated_at = ?2 WHERE child_id = ?1", id, now);
  });
  outcome.applied = true;
  outcome.note = fmt::format("Merged {} job(s) into {}.", outcome.merged.size(), parent.branch);
  co_return outcome;
}

// A merged job whose worktree holds nothing more than the parent now has: worktree, branch and
// thread go.
rt::Task<void> retire_merged_job(core::CorePtr core, std::string parent, Candidate job) {
  auto status_read = coding_git::git_status_porcelain(job.worktree, true);
  auto status = co_await std::move(status_read);
  if (!status.is_repo || !status.clean) co_return;
  auto leading = co_await filters_of(parent);
  auto ancestor_check = coding_git::git_output(parent, leading, {"merge-base", "--is-ancestor", job.branch, "HEAD"});
  auto ancestor = co_await std::move(ancestor_check);
  if (!ancestor || !ancestor->success()) co_return;
  auto removing = coding_git::remove_thread_worktree(core, job.thread_id, false);
  auto removed = co_await std::move(removing);
  if (!removed) co_return;
  auto deleting = coding_git::git_output(parent, leading, {"branch", "-D", "--", job.branch});
  (void)co_await std::move(deleting);
  (void)chat::set_thread_archived(*core, job.thread_id, true);
}

}  // namespace

rt::Task<Result<SwarmChildListing>> swarm_child_changes(core::CorePtr core, std::string agent_id, int64_t parent_id) {
  auto jobs = list_swarm_children(*core, agent_id, parent_id);
  if (!jobs) co_return std::unexpected(jobs.error());
  SwarmChildListing listing;
  for (const auto& job : *jobs) {
    SwarmChildStatus status;
    status.thread_id = job.child_id;
    status.title = job.title;
    status.state = swarm_child_state(*core, job);
    status.error = job.error;
    auto thread = chat::load_thread_locked(*core, job.child_id);
    if (thread) status.branch = thread->branch;
    if (thread && folder_exists(thread->worktree_path)) {
      auto counting = count_changed_files(*thread->worktree_path, job.base);
      status.files_changed = co_await std::move(counting);
    }
    status.cloud = has_cloud_row(*core, job.child_id);
    if (job.integrated) listing.integrated.push_back(job.child_id);
    listing.children.push_back(std::move(status));
  }
  co_return listing;
}

rt::Task<Result<SwarmIntegration>> integrate_swarm_jobs(core::CorePtr core, std::string agent_id, int64_t parent_id,
                                                        std::optional<std::vector<int64_t>> only) {
  auto parent_thread = load_agent_thread(*core, agent_id, parent_id);
  if (!parent_thread) co_return std::unexpected(parent_thread.error());
  auto parent = require_worktree_thread(*parent_thread);
  if (!parent) co_return std::unexpected(parent.error());
  auto jobs = list_swarm_children(*core, agent_id, parent_id);
  if (!jobs) co_return std::unexpected(jobs.error());

  SwarmIntegration outcome;
  std::vector<std::pair<int64_t, std::string>> unknown;
  if (only) {
    for (int64_t id : *only) {
      bool listed = std::any_of(jobs->begin(), jobs->end(), [&](const auto& j) { return j.child_id == id; });
      if (!listed) outcome.skipped.emplace_back(id, "not a job of this thread");
    }
  }
  std::vector<Candidate> candidates;
  for (const auto& job : *jobs) {
    if (job.integrated) continue;
    if (only && std::find(only->begin(), only->end(), job.child_id) == only->end()) continue;
    const std::string shown = swarm_child_state(*core, job);
    if (shown != "done") {
      outcome.skipped.emplace_back(job.child_id, shown);
      continue;
    }
    auto thread = chat::load_thread_locked(*core, job.child_id);
    if (!thread || !thread->branch || thread->workspace_state != "ready" || !folder_exists(thread->worktree_path)) {
      outcome.skipped.emplace_back(job.child_id, "its worktree is gone");
      continue;
    }
    candidates.push_back({job.child_id, job.title, *thread->worktree_path, *thread->branch});
  }

  auto root_check = coding_git::check_git_folder(parent->path);
  auto leading = co_await std::move(root_check);
  if (!leading) co_return std::unexpected(leading.error());
  auto locking = coding_git::git_common_dir(parent->path);
  auto repo_lock = co_await std::move(locking);

  auto parent_status_read = coding_git::git_status_porcelain(parent->path, true);
  auto parent_status = co_await std::move(parent_status_read);
  if (!parent_status.clean) co_return fail("This thread's worktree has uncommitted changes; commit or checkpoint them first");

  std::vector<Candidate> merging;
  for (const auto& job : candidates) {
    auto job_status_read = coding_git::git_status_porcelain(job.worktree, true);
    auto job_status = co_await std::move(job_status_read);
    if (!job_status.clean) {
      auto job_leading = co_await filters_of(job.worktree);
      coding_git::StageRequest stage{job.worktree, job_leading, {}, std::nullopt, git_long_limit};
      auto adding = coding_git::stage_changes(std::move(stage));
      auto added = co_await std::move(adding);
      Result<process::CommandOutput> committed = std::unexpected(added ? std::string() : added.error());
      if (added) {
        auto committing = coding_git::git_output(job.worktree, job_leading,
                                                 {"commit", "-q", "--no-verify", "-m", job.title + " (swarm job)"},
                                                 git_long_limit);
        committed = co_await std::move(committing);
      }
      if (!committed || !committed->success()) {
        outcome.skipped.emplace_back(job.thread_id, "could not commit its changes: " + git_error_text(committed));
        continue;
      }
    }
    merging.push_back(job);
  }
  stable_sort_by(outcome.skipped, [](const auto& a, const auto& b) { return a.first < b.first; });
  if (merging.empty()) {
    outcome.note = "No finished job to integrate.";
    co_return outcome;
  }

  auto head_read = coding_git::run_git_capture(parent->path, *leading, {"rev-parse", "HEAD"});
  auto head = co_await std::move(head_read);
  if (!head) co_return std::unexpected(head.error());
  const std::string base(text::trim(*head));
  const std::string tag = fmt::format("{}-{}", parent_id, uuid_v4().substr(0, 8));
  // The scratch worktree lies in a folder of its own, which a run's walls may show to git and
  // which goes as a whole afterwards.
  Scratch scratch{"pellakin-swarm/" + tag, (stdfs::path(coding_git::worktrees_dir(*core)) / ".swarm" / tag / "tree").string()};
  std::error_code ec;
  stdfs::create_directories(stdfs::path(scratch.folder).parent_path(), ec);
  if (ec) co_return fail(ec.message());
  // Inside a run's walls git may write the folder it makes the scratch worktree in.
  process::Command add =
      coding_git::git_command_writing(parent->path, *leading, stdfs::path(scratch.folder).parent_path().string());
  add.args({"worktree", "add", "-b", scratch.branch, "--", scratch.folder, base});
  auto added = co_await process::command_output(std::move(add), git_long_limit);
  if (!added || !added->success()) co_return fail(git_error_text(added));

  auto merging_run = merge_into_parent(*core, *parent, *leading, scratch, merging, std::move(outcome));
  auto result = co_await std::move(merging_run);
  auto cleaning = remove_scratch(parent->path, *leading, scratch);
  co_await std::move(cleaning);
  // The scratch folder's parent goes once no other integration uses it.
  stdfs::remove(stdfs::path(scratch.folder).parent_path(), ec);
  repo_lock = coding_git::RepoLock();

  if (result && result->applied) {
    for (const auto& job : merging) {
      if (std::find(result->merged.begin(), result->merged.end(), job.thread_id) == result->merged.end()) continue;
      auto retiring = retire_merged_job(core, parent->path, job);
      co_await std::move(retiring);
    }
    // Failed jobs left over may still be owed their announcement.
    announce_after_integration(*core, agent_id, parent_id);
  }
  co_return result;
}

rt::Task<Result<SwarmIntegration>> integrate_swarm_children(core::CorePtr core, std::string agent_id, int64_t parent_id,
                                                            std::optional<std::vector<int64_t>> only) {
  auto [sender, receiver] = core::one_shot<Result<SwarmIntegration>>();
  auto run = [](core::CorePtr c, std::string agent, int64_t parent, std::optional<std::vector<int64_t>> ids,
                core::OneShotSender<Result<SwarmIntegration>> reply) -> rt::Task<void> {
    auto merging = integrate_swarm_jobs(std::move(c), std::move(agent), parent, std::move(ids));
    auto outcome = co_await std::move(merging);
    reply.send(std::move(outcome));
  };
  rt::spawn(run(core, std::move(agent_id), parent_id, std::move(only), std::move(sender)));
  auto waiting = receiver.recv();
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return fail("The merge stopped unexpectedly");
  co_return std::move(*outcome);
}

Json swarm_listing_json(const SwarmChildListing& listing) {
  static constexpr record::Field<SwarmChildStatus> child_fields[] = {
      {"threadId", &SwarmChildStatus::thread_id}, {"title", &SwarmChildStatus::title},
      {"state", &SwarmChildStatus::state}, {"filesChanged", &SwarmChildStatus::files_changed},
      {"branch", &SwarmChildStatus::branch}, {"error", &SwarmChildStatus::error}, {"cloud", &SwarmChildStatus::cloud},
  };
  Json children = Json::array();
  for (const auto& c : listing.children) children.push_back(record::to_json<SwarmChildStatus>(c, child_fields));
  Json out = Json::object();
  out["children"] = std::move(children);
  out["integrated"] = listing.integrated;
  return out;
}

Json swarm_integration_json(const SwarmIntegration& outcome) {
  Json out = Json::object();
  out["merged"] = outcome.merged;
  if (outcome.conflict) {
    out["conflict"] = Json{{"threadId", outcome.conflict->thread_id}, {"files", outcome.conflict->files}};
  } else {
    out["conflict"] = nullptr;
  }
  Json skipped = Json::array();
  for (const auto& [id, reason] : outcome.skipped) skipped.push_back(Json{{"threadId", id}, {"reason", reason}});
  out["skipped"] = std::move(skipped);
  out["applied"] = outcome.applied;
  out["note"] = outcome.note;
  return out;
}

}  // namespace pellakin::cloud

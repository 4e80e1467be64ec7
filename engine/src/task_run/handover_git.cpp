#include "engine/src/task_run/handover_git.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "engine/src/coding_git/github_pull.hpp"
#include "engine/src/coding_git/run_publish.hpp"
#include "engine/src/coding_git/workspace_repo.hpp"
#include "engine/src/coding_git/workspace_sync.hpp"
#include "engine/src/connector/dev_folders.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/pipeline/prompt_headline.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/turn/launch/connector_lookup.hpp"

namespace pellakin::task_run {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto handover_git_limit = 90s;

constexpr std::string_view handover_pull_timeout_text =
    "The workspace could not be brought from GitHub within 90 seconds, so the run did not start.";
constexpr std::string_view handover_pull_failed_text =
    "The workspace could not be brought from GitHub, so the run did not start";
constexpr std::string_view handover_publish_timeout_text = "The run's work did not reach GitHub within 90 seconds.";

// The host that names the sync's commits and fallback branch.
std::string handover_host(const core::Core& core) { return core::runner_mode(core) ? "mac" : "cloud"; }

rt::Task<void> undo_half_done_merge(std::string folder) {
  auto overrides = co_await coding_git::ensure_git_identity(folder);
  if (overrides) co_await coding_git::abort_unfinished_merge(folder, *overrides);
}

}  // namespace

bool handed_over_coding_run(core::Core& core, const run::Task& task, const agent::Agent& agent) {
  if (agent.workspace.empty() || !run::is_connector_run(core, task.id)) return false;
  if (task.thread_id && connector::thread_dev_folder_id(core, *task.thread_id)) return false;
  return core.with_db([&](sqlite::Database& db) { return turn::is_connector_agent_of_kind(db, agent.id, "coding"); });
}

rt::Task<HandoverGit> pull_before_handed_over_run(core::CorePtr core, run::Task task, agent::Agent agent) {
  HandoverGit link;
  link.applies = handed_over_coding_run(*core, task, agent);
  if (!link.applies) co_return link;
  const std::string folder = agent.workspace;
  bool no_creation = false;
  link.repo = co_await coding_git::workspace_sync(core, agent, task.id, folder, no_creation);
  if (!link.repo) co_return link;
  std::error_code ec;
  const bool had_git = stdfs::exists(stdfs::symlink_status(stdfs::path(folder) / ".git", ec));

  auto pulling = coding_git::sync_workspace_from_github(folder, *link.repo, handover_host(*core));
  auto limited = rt::race(std::move(pulling), rt::sleep_for(handover_git_limit));
  auto raced = co_await std::move(limited);
  if (raced.index() == 1) {
    coding_git::add_run_note(*core, task.id, "the GitHub sync before the run timed out");
    co_await undo_half_done_merge(folder);
    if (!had_git) link.failure = std::string(handover_pull_timeout_text);
  } else {
    auto& pulled = std::get<0>(raced);
    std::string why = rt::redact_secrets(pulled.message.value_or(""));
    if (pulled.failed && !why.empty()) coding_git::add_run_note(*core, task.id, why);
    if (!pulled.failed && pulled.message) link.prompt_note = why;
    // Without a repository there was nothing of GitHub's to go on: the run would start empty.
    if (pulled.failed && !had_git) {
      link.failure = why.empty() ? fmt::format("{}.", handover_pull_failed_text)
                                 : fmt::format("{}: {}", handover_pull_failed_text, why);
    }
  }
  // The connector reports a repository it has not seen at its next pass.
  if (!had_git && stdfs::exists(stdfs::symlink_status(stdfs::path(folder) / ".git", ec))) {
    core->repo_refresh_flag.store(true);
  }
  co_return link;
}

std::optional<std::string> publish_hold_reason(std::string_view status, const std::optional<CheckVerdict>& check) {
  if (status != "done") {
    return "the run did not finish, so its work was not checked; the commit stays here and goes up with the next run "
           "that finishes and passes its check";
  }
  if (!check) return std::nullopt;
  if (check->kind == CheckVerdict::Kind::failed) {
    return "the end-of-run check failed; the commit stays here and goes up with the next run whose check passes";
  }
  if (check->kind == CheckVerdict::Kind::not_run) {
    return "the end-of-run check did not run to an end, so the work was not checked; the commit stays here and goes "
           "up with the next run whose check passes";
  }
  return std::nullopt;
}

std::string handed_over_commit_message(core::Core& core, const run::Task& task) {
  struct ServiceRun {
    std::optional<std::string> id, title;
  };
  auto run = core.with_db([&](sqlite::Database& db) {
    ServiceRun out;
    auto st = db.query(
        "SELECT remote_id, task_title FROM connector_runs WHERE local_task_id = ?1 ORDER BY created_at DESC LIMIT 1",
        task.id);
    if (st && st->step().value_or(false)) {
      out.id = st->opt_text(0);
      out.title = st->opt_text(1);
    }
    return out;
  });
  // The service's own title of the run names the work best; the prompt's summary stands in.
  std::string title = run.title ? pipeline::single_spaced(*run.title) : std::string();
  if (title.empty()) title = coding_git::run_commit_subject(task.prompt);
  if (!run.id) return title;
  return fmt::format("{}\n\nCorvessa run {}", title, *run.id);
}

rt::Task<HandoverPublish> publish_handed_over_run(core::CorePtr core, run::Task task, agent::Agent agent,
                                                 HandoverGit link, std::optional<std::string> hold) {
  HandoverPublish out;
  if (!link.applies) co_return out;
  const std::string folder = agent.workspace;
  if (!link.repo) {
    bool creation = true;
    link.repo = co_await coding_git::workspace_sync(core, agent, task.id, folder, creation);
  }
  if (!link.repo) co_return out;
  const bool held = hold.has_value();
  std::string message = handed_over_commit_message(*core, task);
  auto publishing = coding_git::publish_workspace(folder, *link.repo, std::move(message), std::move(hold));
  auto limited = rt::race(std::move(publishing), rt::sleep_for(handover_git_limit));
  auto raced = co_await std::move(limited);
  if (raced.index() == 1) {
    coding_git::add_run_note(*core, task.id, "the GitHub push after the run timed out");
    co_await undo_half_done_merge(folder);
    if (!held) out.failure = std::string(handover_publish_timeout_text);
    co_return out;
  }
  auto& published = std::get<0>(raced);
  // Every way the work can miss GitHub leaves a note; work with nothing new to land leaves none.
  const bool pushed = published.landing && published.landing->pushed;
  if (!held && !pushed && !published.notes.empty()) out.failure = published.notes.front();
  for (auto& note : published.notes) coding_git::add_run_note(*core, task.id, std::move(note));
  out.landing = std::move(published.landing);
  co_return out;
}

}  // namespace pellakin::task_run

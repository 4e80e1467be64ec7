#include "engine/src/coding_git/worktree_remove.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "base/fs/beneath.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/chat_commands.hpp"
#include "engine/src/chat/send_message_command.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/coding_git/checkpoint_prune.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/script_runs.hpp"
#include "engine/src/coding_git/terminals.hpp"
#include "engine/src/coding_git/thread_workspace.hpp"
#include "engine/src/coding_git/worktree_prepare.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::coding_git {

namespace {

bool path_present(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}


// The thread's non-claude sessions cannot follow it out of the removed folder.
Status reset_thread_sessions(core::Core& core, const agent::Agent& agent, int64_t thread_id) {
  return core.with_db([&](sqlite::Database& db) -> Status {
    auto reset = db.execute(
        "UPDATE provider_sessions SET session_id = NULL, mark = 0, handoff_since = 0 WHERE agent_id = ?1 AND "
        "thread_id = ?2 AND provider <> 'claude'",
        agent.id, thread_id);
    if (!reset) return fail(db::sql_error_text(reset.error()));
    if (agent.provider != "claude") {
      auto cleared = db.execute("UPDATE threads SET session_id = NULL WHERE id = ?1", thread_id);
      if (!cleared) return fail(db::sql_error_text(cleared.error()));
    }
    return {};
  });
}

}  // namespace

namespace {

// Removes the folder at `path` and everything in it; a link in its place is removed itself.
int remove_folder_no_follow(const std::string& path) {
  std::filesystem::path p(path);
  auto parent = fs::open_below_path(p.parent_path().string(), "", fs::BeneathOptions{O_RDONLY | O_DIRECTORY});
  if (!parent) return parent.error();
  return fs::remove_tree_beneath(parent->get(), p.filename().string());
}

}  // namespace

rt::Task<int64_t> count_unpushed_commits(std::string folder, std::vector<std::string> leading) {
  auto branch = co_await git_symbolic_ref(folder, leading);
  std::vector<std::string> args = {"rev-list", "--count", "HEAD", "--not", "--remotes"};
  if (branch) args.push_back(fmt::format("--exclude={}", *branch));
  args.push_back("--branches");
  auto out = co_await git_output_text(folder, leading, args);
  if (!out) co_return 1;
  co_return git_integer(*out).value_or(1);
}

rt::Task<Result<void>> remove_worktree(agent::Agent agent, std::string path, bool force) {
  std::error_code ec;
  std::string repo = std::filesystem::is_directory(agent.workspace, ec) ? agent.workspace : path;
  RepoLock held = co_await git_common_dir(repo);
  if (path_present(path)) {
    auto leading = (co_await git_filter_config(path)).value_or(std::vector<std::string>());
    if (!force) {
      GitStatus status = co_await git_status_porcelain(path, true);
      // Work that cannot be read is kept as work is.
      if (status.error) co_return fail(*status.error);
      if (status.is_repo && !status.clean) co_return fail("This worktree has uncommitted changes");
      if (status.is_repo && co_await count_unpushed_commits(path, leading) > 0)
        co_return fail("This worktree has commits that are not pushed");
    }
    kill_scripts_under(path);
    end_terminals_under(path);
    // Inside a run's walls the folder holding the worktree is writable, so the worktree itself
    // is an ordinary folder there that git can remove.
    process::Command command = git_command_writing(repo, leading, std::filesystem::path(path).parent_path().string());
    command.args({"worktree", "remove"});
    if (force) command.args({"--force", "--force"});
    command.args({"--", text::lossy_utf8(path)});
    auto removed = co_await process::command_output(std::move(command), git_query_limit);
    if (!removed) co_return std::unexpected(removed.error());
    // git finds the worktree through the folder's own `.git`, which a run may have rewritten: a
    // forced removal takes the recorded folder itself, never following a link, and the prune
    // below drops git's entry for it.
    if (!removed->success() && path_present(path) && force) {
      if (int err = remove_folder_no_follow(path); err != 0)
        co_return fail(std::error_code(err, std::generic_category()).message());
    }
    if (!removed->success() && path_present(path)) co_return fail(git_output_lines(*removed));
  }
  auto prune_options = (co_await git_filter_config(repo)).value_or(std::vector<std::string>());
  // The prune sees every worktree of the repository: inside a run's walls the others would look
  // gone.
  process::Command prune = git_config_command(repo, prune_options);
  prune.args({"worktree", "prune"});
  (void)co_await process::command_output(std::move(prune), git_query_limit);
  co_return Result<void>{};
}

rt::Task<Result<chat::Thread>> remove_thread_worktree(core::CorePtr core, int64_t thread_id, bool force) {
  struct Checked {
    chat::Thread thread;
    agent::Agent agent;
  };
  auto checked = co_await rt::run_blocking([&]() -> Result<Checked> {
    auto thread = chat::load_thread_locked(*core, thread_id);
    if (!thread) return fail("Unknown thread");
    auto hidden = core->with_db([&](sqlite::Database& db) { return chat::thread_hidden_or_channel(db, thread_id); });
    if (!hidden || *hidden) return fail("Unknown thread");
    auto agent = core::get_agent(*core, thread->agent_id);
    if (!agent) return fail("agent not found");
    return Checked{std::move(*thread), std::move(*agent)};
  });
  if (!checked) co_return std::unexpected(checked.error());
  const chat::Thread& thread = checked->thread;
  if (thread.workspace_state == "none" || thread.workspace_state == "removed") co_return thread;
  if (thread.workspace_state == "creating") co_return fail("The worktree is being created");
  auto running = co_await rt::run_blocking([&]() -> Result<bool> {
    auto r = core->with_db([&](sqlite::Database& db) { return chat::thread_has_running_task(db, thread_id); });
    if (!r) return fail(db::sql_error_text(r.error()));
    return *r;
  });
  if (!running) co_return std::unexpected(running.error());
  if (*running) co_return fail("Thread is running");
  if (thread.worktree_path) {
    auto removed = co_await remove_worktree(checked->agent, *thread.worktree_path, force);
    if (!removed) co_return std::unexpected(removed.error());
  }
  co_return co_await rt::run_blocking([&]() -> Result<chat::Thread> {
    const std::string& agent_id = checked->agent.id;
    core::stop_warm_processes(*core->warm_processes, [&](const core::WarmProcessKey& key) {
      return key.first == agent_id && key.second == thread_id;
    });
    if (auto reset = reset_thread_sessions(*core, checked->agent, thread_id); !reset)
      return std::unexpected(reset.error());
    return set_thread_workspace(*core, thread_id, {"removed", std::nullopt, thread.branch, thread.base_ref, std::nullopt});
  });
}

rt::Task<void> release_archived_worktree(core::CorePtr core, int64_t thread_id) {
  auto thread = co_await rt::run_blocking([&] { return chat::load_thread_locked(*core, thread_id); });
  if (!thread || !*thread || (*thread)->workspace_state != "ready") co_return;
  auto removed = co_await remove_thread_worktree(core, thread_id, false);
  if (removed) co_return;
  const chat::Thread& kept = **thread;
  std::string error = fmt::format("Kept: {}", removed.error());
  (void)co_await rt::run_blocking([&] {
    return set_thread_workspace(*core, thread_id, {"ready", kept.worktree_path, kept.branch, kept.base_ref, error});
  });
}

namespace {

rt::Task<void> remove_deleted_worktree(agent::Agent agent, std::string path) {
  (void)co_await remove_worktree(std::move(agent), std::move(path), false);
}

}  // namespace

void install_worktree_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& hooks = chat::thread_worktree_hooks();
    hooks.archived = [](core::Core& core, const chat::Thread& thread) {
      rt::spawn(release_archived_worktree(core.shared_from_this(), thread.id));
    };
    hooks.deleted = [](core::Core& core, const chat::Thread& thread) {
      if (!thread.worktree_path) return;
      auto agent = core::get_agent(core, thread.agent_id);
      if (!agent) return;
      rt::spawn(remove_deleted_worktree(std::move(*agent), *thread.worktree_path));
    };
    hooks.drop_checkpoints = [](core::Core& core, const std::string& agent_id, int64_t thread_id,
                                std::vector<int64_t> task_ids) {
      auto agent = core::get_agent(core, agent_id);
      if (!agent) return;
      rt::spawn(drop_task_checkpoints(core.shared_from_this(), std::move(*agent), thread_id, std::move(task_ids)));
    };
    chat::set_thread_terminals_stop(stop_thread_terminals);
    chat::set_message_worktree_wait([](core::CorePtr core, int64_t thread_id, std::string message) {
      return await_worktree_ready(std::move(core), thread_id, std::nullopt, std::nullopt, std::move(message));
    });
  });
}

}  // namespace pellakin::coding_git

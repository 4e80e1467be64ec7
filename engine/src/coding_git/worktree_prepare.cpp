#include "engine/src/coding_git/worktree_prepare.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>

#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_transport.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/script_runs.hpp"
#include "engine/src/coding_git/shell_script.hpp"
#include "engine/src/coding_git/thread_workspace.hpp"
#include "engine/src/coding_git/worktree_remove.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::coding_git {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto setup_wait_limit = 600s;

struct Loaded {
  chat::Thread thread;
  agent::Agent agent;
  std::optional<std::string> session_id;
};

Result<Loaded> load_for_worktree(sqlite::Database& db, int64_t thread_id) {
  auto hidden = chat::thread_hidden_or_channel(db, thread_id);
  if (!hidden) return fail(db::sql_error_text(hidden.error()));
  if (*hidden) return fail("Unknown thread");
  auto thread = chat::load_thread(db, thread_id);
  if (!thread) return fail(db::sql_error_text(thread.error()));
  if (!*thread) return fail("Unknown thread");
  auto agent = agent::load_agent(db, (*thread)->agent_id);
  if (!agent) return fail(db::sql_error_text(agent.error()));
  if (!*agent) return fail("agent not found");
  auto session = thread_session_id(db, thread_id);
  auto running = chat::thread_has_running_task(db, thread_id);
  if (!running) return fail(db::sql_error_text(running.error()));
  if (*running) return fail("Thread is running");
  return Loaded{std::move(**thread), std::move(**agent), std::move(session)};
}

// A trimmed, checked ref argument; a blank one counts as absent.
Result<std::optional<std::string>> ref_argument(const std::optional<std::string>& value) {
  if (!value || text::trim(*value).empty()) return std::optional<std::string>();
  auto checked = valid_git_ref(text::trim(*value));
  if (!checked) return std::unexpected(checked.error());
  return std::optional<std::string>(std::move(*checked));
}

struct Created {
  std::string path;
  std::string branch;
  std::string base;
};

rt::Task<Result<std::string>> base_name(const std::string& project, const std::vector<std::string>& leading,
                                        const std::optional<std::string>& requested, const agent::AgentCoding& coding) {
  if (requested) co_return *requested;
  if (coding.base_ref) co_return *coding.base_ref;
  std::vector<std::string> remote_head_args = {"symbolic-ref", "-q", "--short", "refs/remotes/origin/HEAD"};
  auto remote_head = co_await git_output_text(project, leading, std::move(remote_head_args));
  if (remote_head) {
    std::string_view trimmed = text::trim(*remote_head);
    if (trimmed.size() > 7 && trimmed.starts_with("origin/")) co_return std::string(trimmed.substr(7));
  }
  if (auto current = co_await git_symbolic_ref(project, leading)) co_return *current;
  co_return fail("No base branch found; pick one");
}

rt::Task<Result<std::string>> start_point(const std::string& project, const std::vector<std::string>& leading,
                                          const std::string& base, const agent::AgentCoding& coding) {
  std::vector<std::string> remote_list = {"remote"};
  auto remotes = co_await git_output_text(project, leading, std::move(remote_list));
  bool has_origin = false;
  for (const auto& line : non_blank_lines(remotes.value_or(std::string()))) has_origin |= text::trim(line) == "origin";
  if (has_origin && coding.start_from_origin && !base.starts_with("origin/")) {
    auto address = co_await remote_address(project, leading, "origin", false);
    process::Command fetch = git_transport_command(project, leading, false, address.value_or("origin"));
    fetch.args({"fetch", "--no-recurse-submodules", "--upload-pack=git-upload-pack", "origin", "--", base});
    (void)co_await process::command_output(std::move(fetch), git_query_limit);
    std::vector<std::string> tracked_args = {"rev-parse", "-q", "--verify", fmt::format("refs/remotes/origin/{}^{{commit}}", base)};
    auto tracked = co_await git_output_text(project, leading,
                                            std::move(tracked_args));
    if (tracked) co_return fmt::format("origin/{}", base);
  }
  std::vector<std::string> local_args = {"rev-parse", "-q", "--verify", fmt::format("{}^{{commit}}", base)};
  auto local = co_await git_output_text(project, leading, std::move(local_args));
  if (local) co_return base;
  co_return fail("Unknown base branch");
}

rt::Task<Result<Created>> create_worktree(core::CorePtr core, const agent::Agent& agent, const WorktreeRequest& request,
                                          const std::optional<std::string>& base_arg,
                                          const std::optional<std::string>& branch_arg, const std::string& hint) {
  const std::string& project = agent.workspace;
  auto leading = co_await check_git_folder(project);
  if (!leading) {
    if (leading.error() != not_a_git_folder) co_return std::unexpected(leading.error());
    co_return fail("The project folder is not a git repository");
  }
  auto top = co_await git_rev_parse(project, *leading);
  if (!top) co_return std::unexpected(top.error());
  RepoLock held = co_await git_common_dir(*top);

  auto base = co_await base_name(project, *leading, base_arg, agent.coding);
  if (!base) co_return std::unexpected(base.error());
  std::string start;
  if (request.fixed_start) {
    start = request.fixed_start->second;
  } else {
    auto point = co_await start_point(project, *leading, *base, agent.coding);
    if (!point) co_return std::unexpected(point.error());
    start = std::move(*point);
  }
  std::string branch;
  if (branch_arg) {
    if (co_await branch_exists(project, *leading, *branch_arg)) co_return fail("Branch already exists");
    branch = *branch_arg;
  } else {
    auto chosen = co_await choose_branch_name(project, *leading, agent.coding.branch_prefix, hint);
    if (!chosen) co_return std::unexpected(chosen.error());
    branch = std::move(*chosen);
  }
  auto top_name = std::filesystem::path(*top).filename().string();
  auto repo_folder = (std::filesystem::path(worktrees_dir(*core)) / worktree_slug(top_name.empty() ? "repo" : top_name)).string();
  auto folder = free_worktree_path(repo_folder, worktree_folder_name(branch));
  if (!folder) co_return std::unexpected(folder.error());
  std::error_code ec;
  std::filesystem::create_directories(repo_folder, ec);
  if (ec) co_return fail(ec.message());

  std::vector<std::string> branch_args = {"branch", "--no-track", "--", branch, start};
  auto made = co_await run_git_capture(project, *leading, std::move(branch_args));
  if (!made) co_return std::unexpected(made.error());
  // Inside a run's walls git may write the engine's folder of this repository's worktrees, where
  // it makes the new one.
  process::Command add = git_command_writing(project, *leading, repo_folder);
  add.args({"worktree", "add", "--", *folder, branch});
  auto added = co_await process::command_output(std::move(add), git_query_limit);
  if (!added || !added->success()) {
    std::string error = added ? git_output_lines(*added) : added.error();
    std::vector<std::string> delete_args = {"branch", "-D", "--", branch};
    (void)co_await git_output(project, *leading, std::move(delete_args));
    std::filesystem::remove_all(*folder, ec);
    co_return fail(error);
  }
  auto canonical = std::filesystem::canonical(*folder, ec);
  co_return Created{ec ? *folder : canonical.string(), branch, *base};
}

rt::Task<void> setup_in_background(agent::Agent agent, std::string worktree, core::CorePtr core, int64_t thread_id) {
  (void)co_await setup_script(std::move(agent), std::move(worktree), std::move(core), thread_id);
}

}  // namespace

std::optional<std::string> thread_session_id(sqlite::Database& db, int64_t thread_id) {
  auto v = db.query_value<std::optional<std::string>>("SELECT session_id FROM threads WHERE id = ?1", thread_id);
  if (!v || !*v) return std::nullopt;
  return **v;
}

bool thread_has_conversation(core::Core& core, const agent::Agent& agent, int64_t thread_id,
                             const std::optional<std::string>& session_id) {
  if (agent.provider == "claude") return false;
  if (session_id) return true;
  auto found = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS (SELECT 1 FROM provider_sessions WHERE agent_id = ?1 AND thread_id = ?2 AND session_id IS NOT "
        "NULL AND provider <> 'claude')",
        agent.id, thread_id);
  });
  return found && *found && **found != 0;
}

rt::Task<Result<chat::Thread>> await_worktree_ready(core::CorePtr core, int64_t thread_id,
                                                    std::optional<std::string> base_ref,
                                                    std::optional<std::string> branch, std::string message) {
  WorktreeRequest request;
  request.thread_id = thread_id;
  request.base_ref = std::move(base_ref);
  request.branch = std::move(branch);
  request.name_hint = std::move(message);
  auto preparing = prepare_thread_worktree(std::move(core), std::move(request));
  co_return co_await std::move(preparing);
}

Result<chat::Thread> mark_workspace_failed(core::Core& core, const chat::Thread& thread, const std::string& error) {
  return set_thread_workspace(core, thread.id, {"failed", thread.worktree_path, thread.branch, thread.base_ref, error});
}

rt::Task<Result<chat::Thread>> prepare_thread_worktree(core::CorePtr core, WorktreeRequest request) {
  const int64_t id = request.thread_id;
  auto loaded = co_await rt::run_blocking([&] { return core->with_db([&](sqlite::Database& db) { return load_for_worktree(db, id); }); });
  if (!loaded) co_return std::unexpected(loaded.error());
  const chat::Thread& thread = loaded->thread;
  const agent::Agent& agent = loaded->agent;
  if (thread.archived) co_return fail("Unknown thread");
  if (!agent.coding.enabled) co_return fail("Coding is not enabled for this agent");
  if (thread.workspace_state == "creating") co_return fail("The worktree is already being created");
  if (thread.workspace_state == "ready") co_return thread;
  bool conversation =
      (co_await rt::run_blocking([&] { return thread_has_conversation(*core, agent, id, loaded->session_id); })).value_or(false);
  if (conversation) co_return fail("This thread already has a conversation; start a new thread in a worktree");
  auto base_arg = ref_argument(request.base_ref);
  if (!base_arg) co_return std::unexpected(base_arg.error());
  auto branch_arg = ref_argument(request.branch);
  if (!branch_arg) co_return std::unexpected(branch_arg.error());
  if (*branch_arg) {
    // A new branch's name must also be one git takes as a branch.
    auto checked = co_await checked_branch_name(agent.workspace, **branch_arg);
    if (!checked) co_return std::unexpected(checked.error());
    **branch_arg = std::move(*checked);
  }

  auto claimed = co_await rt::run_blocking([&]() -> Result<chat::Thread> {
    auto changed = core->with_db([&](sqlite::Database& db) -> Result<int64_t> {
      auto r = db.execute("UPDATE threads SET workspace_state = 'creating', workspace_error = NULL WHERE id = ?1 AND "
                          "workspace_state IN ('none', 'failed', 'removed')",
                          id);
      if (!r) return fail(db::sql_error_text(r.error()));
      return db.changes();
    });
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return fail("The worktree is already being created");
    auto again = chat::load_thread_locked(*core, id);
    if (!again) return fail("Unknown thread");
    emit_thread_workspace(*core, *again);
    return std::move(*again);
  });
  if (!claimed) co_return std::unexpected(claimed.error());

  // A worktree left by an earlier attempt: removed without force would keep uncommitted work in
  // the way, so a refusal ends the attempt and the thread goes back to failed with its old path.
  if (thread.worktree_path) {
    auto leftover = co_await remove_worktree(agent, *thread.worktree_path, false);
    if (!leftover) {
      (void)co_await rt::run_blocking([&] {
        return set_thread_workspace(*core, id, {"failed", thread.worktree_path, thread.branch, thread.base_ref, leftover.error()});
      });
      co_return std::unexpected(leftover.error());
    }
  }

  std::string hint = thread.title_source == "user" ? thread.title : request.name_hint.value_or("");
  auto created = co_await create_worktree(core, agent, request, *base_arg, *branch_arg, hint);
  if (!created) {
    (void)co_await rt::run_blocking([&] {
      return set_thread_workspace(*core, id, {"failed", std::nullopt, std::nullopt, std::nullopt, created.error()});
    });
    co_return std::unexpected(created.error());
  }
  auto ready = co_await rt::run_blocking([&]() -> Result<chat::Thread> {
    // The engine made this worktree: what it names now is recorded before any run can write it.
    auto recorded = core->with_db([&](sqlite::Database& db) { return agent::record_thread_git(db, id); });
    if (!recorded) return fail(db::sql_error_text(recorded.error()));
    return set_thread_workspace(*core, id, {"ready", created->path, created->branch, created->base, std::nullopt});
  });
  if (!ready) co_return std::unexpected(ready.error());

  if (!needs_setup_step(agent.coding)) co_return std::move(*ready);
  if (agent.coding.setup_async && !request.fixed_start) {
    rt::spawn(setup_in_background(agent, created->path, core, id));
    co_return std::move(*ready);
  }
  // A setup that times out is cancelled with its steps' holds uncleared: this one outlasts them
  // and takes their stand-ins away once the scripts are ended.
  StepStandIns stand_ins(created->path);
  asio::steady_timer timer(co_await asio::this_coro::executor, setup_wait_limit);
  auto raced = co_await rt::race(setup_script(agent, created->path, core, id),
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::optional<std::string> failure;
  if (raced.index() == 0) {
    const auto& outcome = std::get<0>(raced);
    if (!outcome) failure = outcome.error();
  } else {
    kill_scripts_under(created->path);
    failure = "Setup script timed out";
  }
  auto released = stand_ins.end(*core, agent);
  co_await std::move(released);
  if (!failure) co_return std::move(*ready);
  const chat::Thread& done = *ready;
  (void)co_await rt::run_blocking([&] { return mark_workspace_failed(*core, done, *failure); });
  co_return fail(*failure);
}

}  // namespace pellakin::coding_git

#include "engine/src/coding_git/checkpoint_restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/coding_status.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/git_writes.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::coding_git {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t max_restored_files = 5000;
constexpr std::size_t restore_group = 100;

bool is_real_folder(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Json restore_reply(const std::vector<std::string>& restored, const std::vector<std::string>& conflicts) {
  Json reply = Json::object();
  reply["restored"] = restored;
  reply["conflicts"] = conflicts;
  return reply;
}

}  // namespace

Result<TaskCheckpoints> load_task_checkpoints(core::Core& core, int64_t task_id) {
  return core.with_db([&](sqlite::Database& db) -> Result<TaskCheckpoints> {
    auto st = db.query("SELECT agent_id, thread_id, checkpoint_before, checkpoint_after FROM tasks WHERE id = ?1", task_id);
    if (!st) return fail("Unknown task");
    auto has = st->step();
    if (!has || !*has) return fail("Unknown task");
    auto agent = st->opt_text(0);
    if (!agent) return fail("Unknown task");
    TaskCheckpoints out;
    out.agent_id = *agent;
    out.thread_id = st->opt_int64(1);
    out.checkpoint_before = st->opt_text(2);
    out.checkpoint_after = st->opt_text(3);
    return out;
  });
}

rt::Task<Result<ChangeMap>> checkpoint_name_status(std::string top, std::vector<std::string> leading, std::string from,
                                                   std::string to) {
  std::vector<std::string> args = {"diff", "--name-status", "-z", "--no-renames", "--ignore-submodules=all",
                                   "--no-ext-diff", std::move(from), std::move(to)};
  auto out = co_await checkpoint_git(std::move(top), std::move(leading), std::move(args));
  if (!out) co_return std::unexpected(out.error());
  if (!out->success()) co_return fail(git_output_lines(*out));
  ChangeMap changes;
  std::string_view rest = out->out;
  auto next_piece = [&]() {
    std::size_t nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return piece;
  };
  while (!rest.empty()) {
    std::string_view status = next_piece();
    std::string_view path = next_piece();
    if (status.empty() || path.empty()) continue;
    changes[std::string(path)] = std::string(status.substr(0, 1));
  }
  co_return changes;
}

std::vector<std::string> conflicting_paths(const ChangeMap& since, const ChangeMap& run) {
  std::vector<std::string> out;
  for (const auto& [path, status] : since) {
    if (run.contains(path)) out.push_back(path);
  }
  return out;
}

CreatedPath remove_created_path(const std::string& top, const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    pieces.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  for (const auto& piece : pieces) {
    if (piece.empty() || piece == "..") return CreatedPath::left_alone;
  }
  stdfs::path root(top);
  stdfs::path full = root / path;
  if (!full.has_parent_path()) return CreatedPath::left_alone;
  stdfs::path folder = root;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    folder /= pieces[i];
    if (!is_real_folder(folder)) return CreatedPath::left_alone;
  }
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return CreatedPath::left_alone;
  // A folder the owner put where the run's file was holds the owner's work: never removed.
  if (S_ISDIR(st.st_mode)) return CreatedPath::kept_folder;
  std::error_code ec;
  stdfs::remove(full, ec);
  for (stdfs::path up = full.parent_path(); up != root && up.string().starts_with(root.string() + "/");
       up = up.parent_path()) {
    if (::rmdir(up.c_str()) != 0) break;
  }
  return CreatedPath::removed;
}

rt::Task<dispatch::CommandReply> checkpoint_restore_command(dispatch::CommandContext ctx, dispatch::Args a) {
  auto task_id = a.i64("task_id");
  auto force_arg = a.opt_flag("force");
  const bool force = force_arg.value_or(false);
  core::CorePtr core = ctx.core;

  struct Start {
    TaskCheckpoints task;
    std::string folder;
  };
  auto starting = rt::run_blocking([&]() -> Result<Start> {
    auto task = load_task_checkpoints(*core, task_id);
    if (!task) return std::unexpected(task.error());
    if (!task->checkpoint_before || !task->checkpoint_after) return fail("This run has no checkpoint");
    auto agent = core::get_agent(*core, task->agent_id);
    if (!agent) return fail("agent not found");
    auto selector = task->thread_id ? approvals::ThreadSelector::of(*task->thread_id)
                                    : approvals::ThreadSelector::no_thread();
    std::string folder = approvals::thread_workdir(*core, agent->workspace, selector);
    std::error_code ec;
    if (!stdfs::is_directory(folder, ec)) return fail("Workspace not found");
    auto running = core->with_db([&](sqlite::Database& db) {
      return db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND status = 'running')",
                                     task->agent_id);
    });
    if (!running) return fail(db::sql_error_text(running.error()));
    if (running->value_or(0) != 0) return fail("The bot is running; wait for it to finish");
    return Start{std::move(*task), std::move(folder)};
  });
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  const std::string& before = *started->task.checkpoint_before;
  const std::string& after = *started->task.checkpoint_after;

  auto leading = co_await check_git_folder(started->folder);
  if (!leading) co_return std::unexpected(leading.error());
  auto top = co_await git_rev_parse(started->folder, *leading);
  if (!top) co_return std::unexpected(top.error());
  RepoLock held = co_await git_common_dir(*top);

  auto run_changes = co_await checkpoint_name_status(*top, *leading, before, after);
  if (!run_changes) co_return std::unexpected(run_changes.error());
  if (run_changes->empty()) co_return json::write(restore_reply({}, {}));
  if (run_changes->size() > max_restored_files) co_return fail("Too many files to restore");

  std::vector<std::string> index_args = {"rev-parse", "--git-path", "index"};
  auto index_out = co_await checkpoint_git(*top, *leading, std::move(index_args));
  if (!index_out) co_return std::unexpected(index_out.error());
  if (!index_out->success()) co_return fail(git_output_lines(*index_out));
  std::string index = make_absolute(*top, text::trim(index_out->out)).string();
  stdfs::path private_dir = checkpoint_index_dir(core->data_dir);
  auto now_tree = co_await snapshot_tree(*top, *leading, index, private_dir);
  if (!now_tree) co_return std::unexpected(now_tree.error());
  auto since = co_await checkpoint_name_status(*top, *leading, after, *now_tree);
  if (!since) co_return std::unexpected(since.error());
  auto conflicts = conflicting_paths(*since, *run_changes);
  if (!conflicts.empty() && !force) co_return json::write(restore_reply({}, conflicts));

  std::vector<std::string> restored, kept, fetch;
  for (const auto& [path, status] : *run_changes) {
    if (status == "A") {
      if (remove_created_path(*top, path) == CreatedPath::kept_folder) {
        kept.push_back(path);
      } else {
        restored.push_back(path);
      }
    } else {
      fetch.push_back(path);
    }
  }
  for (std::size_t at = 0; at < fetch.size(); at += restore_group) {
    std::vector<std::string> group(fetch.begin() + at, fetch.begin() + std::min(fetch.size(), at + restore_group));
    std::vector<std::string> restore_args = {"restore", "--source", before, "--worktree", "--"};
    for (const auto& spec : literal_pathspecs(group)) restore_args.push_back(spec);
    auto out = co_await checkpoint_git(*top, *leading, std::move(restore_args));
    if (!out) co_return std::unexpected(out.error());
    if (!out->success()) co_return fail(git_output_lines(*out));
    restored.insert(restored.end(), group.begin(), group.end());
  }
  std::sort(restored.begin(), restored.end());
  schedule_coding_status(core, started->task.agent_id, started->task.thread_id);
  co_return json::write(restore_reply(restored, kept));
}

}  // namespace pellakin::coding_git

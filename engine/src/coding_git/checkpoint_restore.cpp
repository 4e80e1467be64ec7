#include "engine/src/coding_git/checkpoint_restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/coding_status.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/git_commit.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/stage_changes.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/rt/sleep.hpp"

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
                                                   std::string to, std::optional<NestedCheckout> nested) {
  std::vector<std::string> args = {"diff", "--name-status", "-z", "--no-renames", "--ignore-submodules=all",
                                   "--no-ext-diff", std::move(from), std::move(to)};
  auto out = co_await checkpoint_git(std::move(top), std::move(leading), std::move(args), std::nullopt, std::move(nested));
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

namespace {

// One checkout's part of a restore: the top's, or a nested repository's with its own checkpoints.
struct RestorePart {
  std::optional<NestedCheckout> nested;
  std::vector<std::string> leading;
  std::string before;
  std::string after;
  ChangeMap run;                       // the run's changes, paths from the part's own top
  std::vector<std::string> conflicts;  // paths from the top's
  std::string shown(const std::string& path) const { return nested ? nested->path + "/" + path : path; }
};

// The run's changes in one part, and those of them changed again since the run (the work tree
// as it is now, read through a private copy of `index`).
rt::Task<Result<RestorePart>> plan_part(std::string top, RestorePart part, std::string index, stdfs::path private_dir) {
  auto run = co_await checkpoint_name_status(top, part.leading, part.before, part.after, part.nested);
  if (!run) co_return std::unexpected(run.error());
  part.run = std::move(*run);
  if (part.run.empty() || part.run.size() > max_restored_files) co_return part;
  auto now_tree = co_await snapshot_tree(top, part.leading, std::move(index), std::move(private_dir), part.nested);
  if (!now_tree) co_return std::unexpected(now_tree.error());
  auto since = co_await checkpoint_name_status(top, part.leading, part.after, *now_tree, part.nested);
  if (!since) co_return std::unexpected(since.error());
  for (const auto& path : conflicting_paths(*since, part.run)) part.conflicts.push_back(part.shown(path));
  co_return part;
}

// The part's files back as at its "before" checkpoint: what the run created removed, the rest
// fetched back in groups. `restored` and `kept` get the paths from the top.
rt::Task<Status> apply_part(std::string top, const RestorePart& part, std::vector<std::string>& restored,
                            std::vector<std::string>& kept) {
  const std::string work_tree = part.nested ? part.nested->work_tree : top;
  std::vector<std::string> fetch;
  for (const auto& [path, status] : part.run) {
    if (status == "A") {
      if (remove_created_path(work_tree, path) == CreatedPath::kept_folder) {
        kept.push_back(part.shown(path));
      } else {
        restored.push_back(part.shown(path));
      }
    } else {
      fetch.push_back(path);
    }
  }
  for (std::size_t at = 0; at < fetch.size(); at += restore_group) {
    std::vector<std::string> group(fetch.begin() + at, fetch.begin() + std::min(fetch.size(), at + restore_group));
    std::vector<std::string> restore_args = {"restore", "--source", part.before, "--worktree", "--"};
    for (const auto& spec : literal_pathspecs(group)) restore_args.push_back(spec);
    auto out = co_await checkpoint_git(top, part.leading, std::move(restore_args), std::nullopt, part.nested);
    if (!out) co_return std::unexpected(out.error());
    if (!out->success()) co_return fail(git_output_lines(*out));
    for (const auto& path : group) restored.push_back(part.shown(path));
  }
  co_return Status{};
}

// A commit id git answers for `args` in the nested repository, or nothing.
rt::Task<std::optional<std::string>> nested_answer(std::string top, std::vector<std::string> leading,
                                                   std::vector<std::string> args, NestedCheckout nested) {
  auto out = co_await checkpoint_git(std::move(top), std::move(leading), std::move(args), std::nullopt, std::move(nested));
  if (!out || !out->success() || text::trim(out->out).empty()) co_return std::nullopt;
  co_return std::string(text::trim(out->out));
}

// The gitlinks of a commit's tree, from the top.
rt::Task<std::vector<std::pair<std::string, std::string>>> tree_gitlinks(std::string top, std::vector<std::string> leading,
                                                                         std::string commit) {
  std::vector<std::string> args = {"ls-tree", "-r", "-z", commit};
  auto out = co_await checkpoint_git(std::move(top), std::move(leading), std::move(args));
  if (!out || !out->success()) co_return std::vector<std::pair<std::string, std::string>>{};
  co_return gitlink_entries(out->out);
}

// A gitlink the run staged (in its "after" checkpoint and the index, not in its "before") leaves
// the index with its turn: the restore puts files back and leaves the index alone, and the
// nested repository's commit would otherwise wait staged for the next Commit. The paths taken.
rt::Task<std::vector<std::string>> unstage_run_gitlinks(std::string top, std::vector<std::string> leading,
                                                        std::string before, std::string after) {
  std::vector<std::string> taken;
  auto was = co_await tree_gitlinks(top, leading, before);
  auto made = co_await tree_gitlinks(top, leading, after);
  std::vector<std::string> index_args = {"ls-files", "-s", "-z"};
  auto index = co_await checkpoint_git(top, leading, std::move(index_args));
  if (!index || !index->success()) co_return taken;
  const auto staged = gitlink_entries(index->out);
  for (const auto& entry : made) {
    const bool before_had = std::any_of(was.begin(), was.end(), [&](const auto& w) { return w.first == entry.first; });
    if (before_had || std::find(staged.begin(), staged.end(), entry) == staged.end()) continue;
    taken.push_back(entry.first);
  }
  if (taken.empty()) co_return taken;
  std::vector<std::string> remove_args = {"update-index", "--force-remove", "--"};
  remove_args.insert(remove_args.end(), taken.begin(), taken.end());
  auto removed = co_await checkpoint_git(std::move(top), std::move(leading), std::move(remove_args));
  if (!removed || !removed->success()) co_return std::vector<std::string>{};
  co_return taken;
}

std::string names_of(const std::vector<std::string>& paths) {
  std::string names;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) names += i + 1 == paths.size() ? " and " : ", ";
    names += paths[i];
  }
  return names;
}

}  // namespace

std::string nested_restore_notice(const std::vector<std::string>& unrecorded, const std::vector<std::string>& moved) {
  std::vector<std::string> clauses;
  if (!unrecorded.empty()) {
    const bool one = unrecorded.size() == 1;
    clauses.push_back(fmt::format("the files inside the submodule{} {} were not restored, as the run's checkpoints did "
                                  "not record {}",
                                  one ? "" : "s", names_of(unrecorded), one ? "it" : "them"));
  }
  if (!moved.empty()) {
    const bool one = moved.size() == 1;
    clauses.push_back(fmt::format("the submodule{} {} {} at the commit{} {} moved to during the run, with only {} files "
                                  "as they were before it",
                                  one ? "" : "s", names_of(moved), one ? "stays" : "stay", one ? "" : "s",
                                  one ? "it was" : "they were", one ? "its" : "their"));
  }
  if (clauses.empty()) return {};
  std::string sentence = clauses.size() == 1 ? clauses[0] : clauses[0] + "; and " + clauses[1];
  sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  return sentence + ".";
}

rt::Task<dispatch::CommandReply> checkpoint_restore_command(dispatch::CommandContext ctx, CheckpointRestoreRequest r) {
  const int64_t task_id = r.task_id;
  const bool force = r.force;
  core::CorePtr core = ctx.core;

  // The answer shows before the run has recorded its checkpoints and ended: a restore asked for
  // at that moment waits for the end, a few seconds at most (past them the run is still at work
  // and is refused as such).
  for (int i = 0; i < 100; ++i) {
    auto reading = rt::run_blocking([&] {
      return core->with_db([&](sqlite::Database& db) {
        return db.query_value<int64_t>("SELECT status = 'running' FROM tasks WHERE id = ?1", task_id);
      });
    });
    auto running = co_await std::move(reading);
    if (!running || running->value_or(0) == 0) break;
    auto pause = rt::sleep_for(std::chrono::milliseconds(50));
    co_await std::move(pause);
  }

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

  auto checked = co_await check_press_folder(started->folder);
  if (!checked) co_return std::unexpected(checked.error());
  const std::vector<std::string>* leading = &checked->leading;
  Result<std::string> top = checked->top;
  if (top->empty()) top = co_await git_rev_parse(started->folder, *leading);
  if (!top) co_return std::unexpected(top.error());
  RepoLock held = co_await lock_common_dir(checked->common_dir);

  std::vector<std::string> index_args = {"rev-parse", "--git-path", "index"};
  auto index_out = co_await checkpoint_git(*top, *leading, std::move(index_args));
  if (!index_out) co_return std::unexpected(index_out.error());
  if (!index_out->success()) co_return fail(git_output_lines(*index_out));
  std::string index = make_absolute(*top, text::trim(index_out->out)).string();
  stdfs::path private_dir = checkpoint_index_dir(core->data_dir);

  RestorePart top_part{std::nullopt, *leading, *started->task.checkpoint_before, *started->task.checkpoint_after, {}, {}};
  auto planned = co_await plan_part(*top, std::move(top_part), index, private_dir);
  if (!planned) co_return std::unexpected(planned.error());
  std::vector<RestorePart> parts;
  parts.push_back(std::move(*planned));

  // The nested repositories there now, each with the checkpoints made beside the top's; one
  // without them, or whose own cannot be read, is told rather than passed over.
  std::vector<std::string> unrecorded, moved;
  std::vector<RepoLock> nested_held;
  const std::string before_ref = checkpoint_ref_name(started->task.agent_id, task_id, "before");
  const std::string after_ref = checkpoint_ref_name(started->task.agent_id, task_id, "after");
  auto found = co_await nested_checkouts(*top, *leading);
  const std::vector<NestedCheckout> nested = found ? std::move(*found) : std::vector<NestedCheckout>{};
  for (const auto& n : nested) {
    auto pins = co_await nested_filter_config(*top, n);
    if (!pins) {
      unrecorded.push_back(n.path);
      continue;
    }
    std::vector<std::string> before_args = {"rev-parse", "-q", "--verify", before_ref + "^{commit}"};
    std::vector<std::string> after_args = {"rev-parse", "-q", "--verify", after_ref + "^{commit}"};
    auto before = co_await nested_answer(*top, *pins, std::move(before_args), n);
    auto after = co_await nested_answer(*top, *pins, std::move(after_args), n);
    if (!before || !after) {
      unrecorded.push_back(n.path);
      continue;
    }
    auto lock = repository_lock(n.git_dir);
    co_await lock->lock();
    nested_held.emplace_back(lock);
    RestorePart part{n, *pins, *before, *after, {}, {}};
    auto nested_plan = co_await plan_part(*top, std::move(part), (stdfs::path(n.git_dir) / "index").string(), private_dir);
    if (!nested_plan) {
      unrecorded.push_back(n.path);
      continue;
    }
    if (nested_plan->run.empty()) continue;
    std::vector<std::string> parents_args = {"log", "-1", "--format=%P", *before};
    auto parents_before = co_await nested_answer(*top, *pins, std::move(parents_args), n);
    std::vector<std::string> later_args = {"log", "-1", "--format=%P", *after};
    auto parents_after = co_await nested_answer(*top, *pins, std::move(later_args), n);
    if (parents_before != parents_after) moved.push_back(n.path);
    parts.push_back(std::move(*nested_plan));
  }

  std::size_t changed = 0;
  std::vector<std::string> conflicts;
  for (const auto& part : parts) {
    changed += part.run.size();
    conflicts.insert(conflicts.end(), part.conflicts.begin(), part.conflicts.end());
  }
  if (changed > max_restored_files) co_return fail("Too many files to restore");
  if (!conflicts.empty() && !force) co_return json::write(restore_reply({}, conflicts));

  std::vector<std::string> restored, kept;
  for (const auto& part : parts)
    if (auto applied = co_await apply_part(*top, part, restored, kept); !applied) co_return std::unexpected(applied.error());
  for (auto& path : co_await unstage_run_gitlinks(*top, *leading, parts.front().before, parts.front().after))
    if (std::find(restored.begin(), restored.end(), path) == restored.end()) restored.push_back(std::move(path));
  std::sort(restored.begin(), restored.end());
  if (changed > 0) schedule_coding_status(core, started->task.agent_id, started->task.thread_id);
  Json reply = restore_reply(restored, kept);
  if (auto notice = nested_restore_notice(unrecorded, moved); !notice.empty()) reply["notice"] = notice;
  co_return json::write(reply);
}

}  // namespace pellakin::coding_git

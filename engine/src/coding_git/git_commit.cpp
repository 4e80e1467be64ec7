#include "engine/src/coding_git/git_commit.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "base/process/program_text.hpp"
#include "base/text/replace_all.hpp"
#include "base/text/split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/relative_path.hpp"
#include "engine/src/coding_git/commit_step.hpp"
#include "engine/src/coding_git/git_folder_file.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/gitlink_remote.hpp"
#include "engine/src/coding_git/hook_steps_changes.hpp"
#include "engine/src/coding_git/index_snapshot.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/coding_git/run_repository_lfs.hpp"
#include "engine/src/coding_git/stage_changes.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::coding_git {

namespace {

using namespace std::chrono_literals;

constexpr auto commit_limit = 120s;

// The Commit's git commit with `options`, which may sign, with its own limit; a non-zero exit is
// git's explanation. `input`, when given, is git's standard input.
rt::Task<Result<process::CommandOutput>> run_commit(const std::string& folder, const std::vector<std::string>& leading,
                                                    const std::vector<std::string>& options,
                                                    std::chrono::milliseconds limit, std::string input,
                                                    const std::string& index_file) {
  const std::string script = commit_script(options);
  if (auto ok = process::check_argument_text("The commit's paths and message together", script); !ok)
    co_return std::unexpected(ok.error());
  process::Command command = git_signing_script_command(folder, leading, script);
  if (!index_file.empty()) command.env("GIT_INDEX_FILE", index_file);
  co_return co_await process::command_output(std::move(command), limit, std::move(input));
}

// A pathspec list this long goes to git on standard input rather than as arguments.
constexpr std::size_t pathspec_argument_bytes = 64 * 1024;

std::size_t total_bytes(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.size() + 1;
  return n;
}

// The message file the run's commit hooks read and may change, in the checkout's own git folder
// as git keeps it; read as git's own files are: never through a link, never waiting on a pipe or
// device a hook put in its place.
Result<std::string> read_message_file(const std::string& path) {
  constexpr std::size_t most = 16 * 1024 * 1024;
  auto text = git_file_start(AT_FDCWD, path, most);
  if (!text)
    return fail("The commit message could not be read after the hooks: they left no plain file at " + path);
  if (text->size() > most) return fail("The commit message the hooks left is longer than 16 MiB");
  return std::move(*text);
}

// The run's hooks before a commit: pre-commit, then the message hooks on the message file; the
// message they leave.
rt::Task<Result<std::string>> before_commit_hooks(const HookPlan& plan, const StepShell& shell, std::string folder,
                                                  const std::vector<std::string>& leading, std::string top,
                                                  std::string text) {
  std::vector<std::string> none;
  if (auto ok = co_await run_hook_step(plan, shell, "pre-commit", top, none); !ok) co_return std::unexpected(ok.error());
  std::vector<std::string> dir_args = {"rev-parse", "--absolute-git-dir"};
  auto git_dir = co_await run_git_capture(std::move(folder), leading, std::move(dir_args));
  if (!git_dir) co_return std::unexpected(git_dir.error());
  const std::string file = (std::filesystem::path(std::string(text::trim(*git_dir))) / "COMMIT_EDITMSG").string();
  if (auto written = write_git_folder_file(file, text + "\n", "The commit message for the hooks"); !written) co_return std::unexpected(written.error());
  std::vector<std::string> prepare_args = {file, "message"};
  if (auto ok = co_await run_hook_step(plan, shell, "prepare-commit-msg", top, prepare_args); !ok)
    co_return std::unexpected(ok.error());
  std::vector<std::string> message_args = {file};
  if (auto ok = co_await run_hook_step(plan, shell, "commit-msg", top, message_args); !ok)
    co_return std::unexpected(ok.error());
  co_return read_message_file(file);
}

// The index and HEAD's tree (empty on an unborn branch) as the staging left them, read together;
// with `parents`, the parents the commit will get (HEAD, or for an amend HEAD's own), none when
// git could not tell them.
struct StagedListings {
  std::string index;
  std::string head;
  // Whether `head` is HEAD's tree as git listed it (an empty text is also an unborn branch's).
  bool head_listed = false;
  std::optional<std::vector<std::string>> parents;
};
rt::Task<Result<StagedListings>> staged_listings(std::string top, std::vector<std::string> leading,
                                                 std::optional<bool> parents_of_amend) {
  std::vector<std::string> index_args = {"ls-files", "-s", "-z"};
  std::vector<std::string> head_args = {"ls-tree", "-r", "-z", "HEAD"};
  auto parents = [&]() -> rt::Task<std::optional<std::vector<std::string>>> {
    if (!parents_of_amend) co_return std::nullopt;
    std::vector<std::string> args = {"rev-parse", "--verify", "-q", "HEAD"};
    if (*parents_of_amend) args = {"rev-parse", "HEAD^@"};
    auto ids = co_await git_output(top, leading, std::move(args));
    if (!ids) co_return std::nullopt;
    if (ids->success()) co_return commit_ids(ids->out);
    // An unborn branch: the commit will have none.
    if (!*parents_of_amend && ids->code == 1) co_return std::vector<std::string>{};
    co_return std::nullopt;
  };
  auto [index, head, ids] = co_await rt::all(run_git_capture(top, leading, std::move(index_args)),
                                             git_output(top, leading, std::move(head_args)), parents());
  if (!index) co_return std::unexpected(index.error());
  const bool listed = head && head->success();
  co_return StagedListings{std::move(*index), listed ? std::move(head->out) : std::string(), listed, std::move(ids)};
}

// The gitlinks the index holds that HEAD does not (added, moved to another commit, or tracked
// files turned into one), within the selection when there is one. Each is refused, with its
// folder, unless its nested repository's remote says it has the commit: anything else records a
// commit nobody could fetch.
rt::Task<Result<std::vector<std::string>>> new_gitlinks(std::string top, std::vector<std::string> leading,
                                                        std::optional<std::vector<std::string>> paths,
                                                        const StagedListings& listed) {
  auto before = gitlink_entries(listed.head);
  std::vector<std::pair<std::string, std::string>> added;
  for (auto& [path, oid] : gitlink_entries(listed.index)) {
    if (paths && !paths->empty() && !chosen_path(path, *paths)) continue;
    if (std::find(before.begin(), before.end(), std::pair(path, oid)) != before.end()) continue;
    added.emplace_back(std::move(path), std::move(oid));
  }
  if (added.empty()) co_return std::vector<std::string>{};
  auto found = co_await nested_checkouts(top, leading, listed.index);
  if (!found) co_return std::unexpected(found.error());
  std::vector<std::string> out;
  for (const auto& [path, oid] : added) {
    auto nested = std::find_if(found->begin(), found->end(), [&](const NestedCheckout& n) { return n.path == path; });
    if (nested == found->end())
      co_return failf("{} is a nested repository whose git folder lies outside this repository's own, so the commit it "
                      "would record could not be checked: nothing was committed",
                      path);
    if (auto refused = co_await gitlink_refusal(top, *nested, oid)) co_return fail(*refused);
    out.push_back(path);
  }
  co_return out;
}

// A commit made: the gitlinks it recorded; where hooks of the user's ran before it, what the
// press would have committed before any of them ran (none when git could not list it whole), the
// parents it would have had, whether they rewrote the message and whether they changed the heads
// of a merge.
struct StagedCommit {
  std::vector<std::string> gitlinks;
  bool hooked = false;
  std::optional<TreeFiles> pressed;
  std::optional<std::vector<std::string>> parents;
  bool message_rewritten = false;
  bool merge_heads_changed = false;
};

// The heads a merge's commit takes after HEAD, as git's file `merge_head_file` holds them; none
// where no plain file stands there.
std::optional<std::string> merge_heads(const std::string& merge_head_file) {
  constexpr std::size_t most = 64 * 1024;
  return git_file_start(AT_FDCWD, merge_head_file, most);
}

// Whether the press has a hook of the user's to run before its commit.
bool hooks_before_commit(const HookPlan& plan) {
  for (std::string_view name : {"pre-commit", "prepare-commit-msg", "commit-msg"})
    if (has_hook(plan, name)) return true;
  return false;
}

// Where the chosen paths' pathspecs go for the one-step Commit, whose standard input is taken: a
// file of the press in the git folder.
rt::Task<Result<std::string>> chosen_paths_file(std::string top, std::vector<std::string> leading) {
  std::vector<std::string> dir_args = {"rev-parse", "--absolute-git-dir"};
  auto git_dir = co_await run_git_capture(std::move(top), std::move(leading), std::move(dir_args));
  if (!git_dir) co_return std::unexpected(git_dir.error());
  co_return (std::filesystem::path(std::string(text::trim(*git_dir))) / "pellakin-commit-paths").string();
}

// The press's changes staged, its hooks run before the commit and the commit made in `*top`;
// the refusal of any of them. With no hook to run before the commit and no git-lfs clean, the
// staging and the commit are the one step `whole` (its chosen paths' file `whole_paths`), told
// whether the press found a cherry-pick (`picking`, when known); with such hooks, `step` (when
// given) stages and commits around them. `index_listing`: the index as the press listed it at
// the top, nothing written since; `merge_head_file`: where git keeps a merge's heads, empty where
// git did not say.
rt::Task<Result<StagedCommit>> stage_and_commit(std::string folder, const std::string& top,
                                                const std::vector<std::string>& leading, const CommitMessage& message,
                                                const std::optional<std::vector<std::string>>& paths,
                                                const std::vector<std::string>& pathspecs, bool amend,
                                                const HookPlan& plan, const StepShell& shell,
                                                std::unique_ptr<CommitStep>& step, std::unique_ptr<CommitStep>& whole,
                                                const std::optional<std::string>& whole_paths,
                                                std::optional<std::string> index_listing, std::optional<bool> picking,
                                                const std::string& merge_head_file) {
  const bool selection = paths && !paths->empty();
  std::string text = message.subject;
  if (message.body) text += "\n\n" + *message.body;
  StageRequest stage{top, leading, {}, paths, git_query_limit};
  stage.index_listing = std::move(index_listing);
  auto staging = co_await plan_staging(stage);
  if (!staging) co_return std::unexpected(staging.error());
  // No filter runs in the engine's git in a run's repository: the user's git-lfs cleans what is
  // recorded as a run's step instead, and the commit then reads no file again.
  const auto lfs = co_await run_repository_lfs_filter(top);
  if (!lfs && staging->one_add() && whole) {
    std::optional<GitFolderFile> chosen_paths;
    if (selection && whole_paths) {
      chosen_paths.emplace(*whole_paths);
      if (auto written = write_git_folder_file(chosen_paths->path(), staging->specs, "The chosen paths"); !written)
        co_return std::unexpected(written.error());
    }
    auto committing = whole->commit(text, commit_limit, picking);
    auto committed = co_await std::move(committing);
    whole.reset();
    if (!committed) co_return std::unexpected(committed.error());
    if (committed->code != CommitStep::stopped_at_gitlink) {
      if (!committed->success()) {
        std::string why = git_output_lines(*committed);
        co_return fail(why.empty() ? "Nothing to commit" : why);
      }
      co_return StagedCommit{};
    }
  } else {
    whole.reset();
    // The shared step stages where one `git add` does it all; else the staging's own steps do.
    const bool step_adds = step && staging->one_add();
    if (step) {
      auto staging_step = step->stage(step_adds, stage.limit);
      if (auto staged = co_await std::move(staging_step); !staged) co_return std::unexpected(staged.error());
    }
    if (!step_adds) {
      auto carrying = carry_out_staging(std::move(stage), std::move(*staging));
      if (auto staged = co_await std::move(carrying); !staged) co_return std::unexpected(staged.error());
    }
    if (lfs) {
      auto cleaned = co_await clean_staged_in_run_step(top, leading, *lfs, paths);
      if (!cleaned) co_return std::unexpected(cleaned.error());
    }
  }
  // What the hooks change is told: the press's tree as the user's review left it, before them,
  // and where git stands, so that a commit they make, amend or take back is not hidden.
  const bool hooks_first = hooks_before_commit(plan);
  auto listed = co_await staged_listings(top, leading, hooks_first ? std::optional(amend) : std::nullopt);
  if (!listed) co_return std::unexpected(listed.error());
  auto gitlinks = co_await new_gitlinks(top, leading, paths, *listed);
  if (!gitlinks) co_return std::unexpected(gitlinks.error());
  std::optional<TreeFiles> pressed;
  bool rewritten = false;
  if (hooks_first) {
    auto index = index_files(listed->index);
    auto head = tree_files(listed->head);
    // A tree git failed to list is no empty tree, except on a branch with no commit yet.
    const bool head_known = listed->head_listed || (!amend && listed->parents && listed->parents->empty());
    if (index && head && head_known) pressed = pressed_files(std::move(*index), *head, paths);
  }
  std::optional<CommitMessage> hooked;
  bool merge_heads_changed = false;
  if (plan.run_hooks) {
    // A hook that writes MERGE_HEAD gives the commit parents the user never chose.
    const bool heads_known = hooks_first && !merge_head_file.empty();
    const auto heads_before = heads_known ? merge_heads(merge_head_file) : std::nullopt;
    auto after = co_await before_commit_hooks(plan, shell, folder, leading, top, text);
    if (!after) co_return std::unexpected(after.error());
    merge_heads_changed = heads_known && merge_heads(merge_head_file) != heads_before;
    rewritten = message_rewritten(text, *after);
    text = std::string(text::trim(*after));
    if (text.empty()) co_return fail("Commit message must not be blank");
    auto split = split_commit_message(text);
    if (!split) co_return std::unexpected(split.error());
    hooked = std::move(*split);
  }
  const CommitMessage& said = hooked ? *hooked : message;
  std::vector<std::string> commit;
  if (amend) commit.push_back("--amend");
  std::optional<SelectionIndex> chosen;
  if (lfs && selection) {
    auto made = co_await selection_index(top, leading, pathspecs);
    if (!made) co_return std::unexpected(made.error());
    chosen.emplace(std::move(*made));
  }
  std::string input;
  if (selection && !chosen && total_bytes(pathspecs) > pathspec_argument_bytes) {
    // Many paths go through standard input, the message then as arguments.
    commit.insert(commit.end(), {"-m", said.subject});
    if (said.body) commit.insert(commit.end(), {"-m", *said.body});
    for (const auto& arg : commit)
      if (auto ok = process::check_argument_text("The commit message with this many paths", arg); !ok)
        co_return std::unexpected(ok.error());
    commit.insert(commit.end(), {"--only", "--pathspec-from-file=-", "--pathspec-file-nul"});
    for (const auto& spec : pathspecs) input += spec + '\0';
  } else {
    // The message goes through standard input: any length, never bounded by one argument.
    commit.insert(commit.end(), {"-F", "-"});
    if (selection && !chosen) {
      commit.insert(commit.end(), {"--only", "--"});
      commit.insert(commit.end(), pathspecs.begin(), pathspecs.end());
    }
    input = std::move(text);
  }
  const std::string index_file = chosen ? chosen->path() : std::string();
  // A commit of its own index is a step of its own.
  if (chosen) step.reset();
  auto committing = step ? step->commit(std::move(input), commit_limit)
                         : run_commit(top, plan.leading, commit, commit_limit, std::move(input), index_file);
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(committed.error());
  if (!committed->success()) {
    std::string why = git_output_lines(*committed);
    co_return fail(why.empty() ? "Nothing to commit" : why);
  }
  co_return StagedCommit{std::move(*gitlinks), hooks_first, std::move(pressed), std::move(listed->parents), rewritten,
                         merge_heads_changed};
}

// The first chosen path that lies inside one of `gitlinks`, with that gitlink.
std::optional<std::pair<std::string, std::string>> path_in_nested(const std::optional<std::vector<std::string>>& paths,
                                                                  const std::vector<std::string>& gitlinks) {
  if (!paths) return std::nullopt;
  for (const auto& p : *paths)
    for (const auto& g : gitlinks)
      if (p.size() > g.size() + 1 && p.starts_with(g) && p[g.size()] == '/') return std::pair(p, g);
  return std::nullopt;
}

// The files of the commit HEAD names, the whole tree from the work tree's `top`; none when git
// cannot list them whole.
rt::Task<std::optional<TreeFiles>> head_files(std::string top, std::vector<std::string> leading) {
  std::vector<std::string> args = {"ls-tree", "-r", "-z", "HEAD"};
  auto listed = co_await run_git_capture(std::move(top), std::move(leading), std::move(args));
  if (!listed) co_return std::nullopt;
  co_return tree_files(*listed);
}

// A commit as a post-commit hook may replace it: its id, its parents and its message as git
// stored it (cleaned up, which the user's text may not be).
struct CommitRead {
  std::string id;
  std::vector<std::string> parents;
  std::string message;
};

// The commit HEAD names; none when git cannot tell it.
rt::Task<std::optional<CommitRead>> head_commit(std::string top, std::vector<std::string> leading) {
  std::vector<std::string> args = {"log", "-1", "--format=%H%n%P%n%B", "HEAD"};
  auto said = co_await run_git_capture(std::move(top), std::move(leading), std::move(args));
  if (!said) co_return std::nullopt;
  auto lines = text::split_n(*said, '\n', 3);
  lines.resize(3);
  co_return CommitRead{std::string(text::trim(lines[0])), commit_ids(lines[1]), std::string(lines[2])};
}

}  // namespace

// Stages and commits under the repository's lock, held until the new commit is read back.
rt::Task<Result<Committed>> commit_changes(std::string folder, const std::vector<std::string>& leading,
                                           const CommitMessage& message,
                                           const std::optional<std::vector<std::string>>& paths, bool amend, bool hooks,
                                           StepShell shell, std::string common_dir, std::string known_top) {
  Result<std::string> top = std::move(known_top);
  if (top->empty()) top = co_await git_rev_parse(folder, leading);
  if (!top) co_return std::unexpected(top.error());
  std::vector<std::string> pathspecs;
  bool selection = paths && !paths->empty();
  if (selection) {
    for (const auto& p : *paths) {
      if (auto ok = chat::check_relative_path(*top, p); !ok) co_return std::unexpected(ok.error());
    }
    pathspecs = literal_pathspecs(*paths);
  }
  RepoLock held;
  if (common_dir.empty()) {
    held = co_await git_common_dir(folder);
  } else {
    held = co_await lock_common_dir(std::move(common_dir));
  }
  // A nested repository is never looked inside: its own configuration would run.
  std::vector<std::string> commit_leading = leading;
  commit_leading.insert(commit_leading.end(), {"-c", "diff.ignoreSubmodules=all"});
  // The hooks' plan is read and the walls of the press's steps begin to come up (a few
  // milliseconds each) while the status and the index are read.
  std::optional<HookPlan> planned;
  std::unique_ptr<CommitStep> step, whole;
  std::optional<std::string> whole_paths;
  auto prepare = [&]() -> rt::Task<Status> {
    // The chosen paths' file is found while the hooks' plan is read: the one-step Commit is
    // started with its name.
    std::optional<Result<std::string>> paths_file;
    // In the chat's folder, where the hooks' walls make their stand-ins (a subfolder of the
    // repository's top too).
    auto planning = [&]() -> rt::Task<void> { planned = co_await plan_hooks(folder, commit_leading, hooks); };
    auto locating = [&]() -> rt::Task<void> {
      if (selection) paths_file = co_await chosen_paths_file(*top, leading);
    };
    co_await rt::all(planning(), locating());
    // Where the walls hold the folder and hooks of the user's run before the commit, the staging
    // and the commit share one step, whose walls come up first: the staging needs them first.
    if (planned->walled && hooks_before_commit(*planned)) {
      auto started = co_await CommitStep::start(*top, leading, amend, pathspecs);
      if (!started) co_return std::unexpected(started.error());
      step = std::move(*started);
    } else if (!hooks_before_commit(*planned)) {
      // With no hook before the commit the press is most likely one step (staged, checked for
      // gitlinks and committed): started now, it is dropped unused where the staging needs steps
      // of its own.
      if (paths_file) {
        if (!*paths_file) co_return std::unexpected(paths_file->error());
        whole_paths = std::move(**paths_file);
      }
      auto started = co_await CommitStep::start_whole(*top, leading, amend, whole_paths);
      if (!started) co_return std::unexpected(started.error());
      whole = std::move(*started);
    }
    std::vector<std::string> commit_hooks = {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"};
    co_await start_hooks(*planned, shell, *top, std::move(commit_hooks));
    co_return Status{};
  };
  GitStatus before;
  std::optional<Result<IndexSnapshot>> snapshot;
  std::optional<std::string> index_listing;
  auto look = [&]() -> rt::Task<void> {
    // The index is listed once for the status, the snapshot and the staging's plan: nothing writes
    // it before the staging.
    std::vector<std::string> index_args = {"ls-files", "-s", "-z"};
    auto listed = co_await run_git_capture(*top, leading, std::move(index_args));
    std::optional<std::string> status_listing;
    std::error_code ec;
    if (listed && std::filesystem::equivalent(folder, *top, ec)) status_listing = *listed;
    // Nothing has run since the press read the folder's pins.
    before = co_await git_status_porcelain(folder, true, leading, std::move(status_listing));
    // A press refused after its staging leaves the user's index as it was, as git's own commit
    // of all files does.
    if (!((before.merging || before.picking) && selection) && !path_in_nested(paths, before.gitlinks)) {
      if (listed) {
        snapshot = IndexSnapshot{*top, leading, *listed};
      } else {
        snapshot = std::unexpected(listed.error());
      }
    }
    if (listed) index_listing = std::move(*listed);
  };
  auto preparing = prepare();
  auto looking = look();
  auto prepared = co_await rt::all(std::move(preparing), std::move(looking));
  const HookPlan& plan = *planned;
  auto refused = [&]() -> std::optional<std::string> {
    if (!prepared) return prepared.error();
    if (before.merging && selection) return "A merge is in progress: commit all files, not a selection";
    if (before.picking && selection) return "A cherry-pick is in progress: commit all files, not a selection";
    // A file the status lists inside a nested repository is that repository's to commit.
    if (auto inside = path_in_nested(paths, before.gitlinks))
      return fmt::format("{} lies inside the nested repository {}, which keeps its own commits: commit it there, "
                         "then commit {} here",
                         inside->first, inside->second, inside->second);
    if (!*snapshot) return snapshot->error();
    return std::nullopt;
  }();
  if (refused) {
    step.reset();
    whole.reset();
    co_await end_hooks(plan);
    co_return fail(*refused);
  }
  std::optional<bool> picking;
  if (before.heads_known) picking = before.picking;
  auto made = co_await stage_and_commit(folder, *top, leading, message, paths, pathspecs, amend, plan, shell, step,
                                        whole, whole_paths, std::move(index_listing), picking, before.merge_head_file);
  step.reset();
  whole.reset();
  if (!made) {
    co_await end_hooks(plan);
    (void)co_await restore_index(std::move(**snapshot));
    (void)co_await status_after_press(folder);
    co_return std::unexpected(after_hooks(plan, made.error()));
  }
  auto& gitlinks = made->gitlinks;
  // A post-commit hook may amend the commit or add one: the commit made is read before it, and
  // what it holds is the press's where no hook ran before it.
  const bool post_commit = has_hook(plan, "post-commit");
  const bool hooked = made->hooked || post_commit;
  std::optional<TreeFiles>& pressed = made->pressed;
  std::optional<CommitRead> made_commit;
  if (post_commit) {
    auto files = [&]() -> rt::Task<void> {
      if (!made->hooked) pressed = co_await head_files(*top, leading);
    };
    auto id = [&]() -> rt::Task<void> { made_commit = co_await head_commit(*top, leading); };
    co_await rt::all(files(), id());
  }
  // As git: what the post-commit hook says changes nothing of the commit.
  std::vector<std::string> no_args;
  std::string no_input;
  HookEnv no_env;
  auto after = co_await run_hook_step(plan, shell, "post-commit", *top, no_args, no_input, no_env, HookVerdict::says_only);
  HookNotice post_commit_notice = after ? std::move(*after) : HookNotice{};
  // What the hooks left running was ended with their walls: told with the commit.
  if (auto left = hooks_left_running(plan))
    post_commit_notice = post_commit_notice ? *post_commit_notice + " " + *left : *left;
  // The hooks' runner ends (its walls come down) while the new commit is read back: no hook runs
  // there any more, what the last one left was stopped before its answer. What the commit holds
  // is read once nothing of theirs runs.
  auto ending = [&]() -> rt::Task<std::optional<TreeFiles>> {
    co_await end_hooks(plan);
    if (!pressed) co_return std::nullopt;
    co_return co_await head_files(*top, leading);
  };
  struct Back {
    std::string sha, parents, subject, message;
  };
  auto read_back = [&]() -> rt::Task<Result<Back>> {
    // The commit, where hooks ran its parents, and its subject in one git: each a line of its own;
    // after a post-commit hook, which may have replaced it, its whole message last.
    std::string format = hooked ? "--format=%H%n%P%n%s" : "--format=%H%n%s";
    if (post_commit) format += "%n%B";
    std::vector<std::string> head_args = {"log", "-1", format, "HEAD"};
    auto said = co_await run_git_capture(folder, leading, std::move(head_args));
    if (!said) co_return std::unexpected(said.error());
    const std::size_t count = (hooked ? 3 : 2) + (post_commit ? 1 : 0);
    auto lines = text::split_n(*said, '\n', count);
    lines.resize(count);
    (void)co_await status_after_press(folder);
    co_return Back{std::string(text::trim(lines[0])), hooked ? std::string(lines[1]) : std::string(),
                   std::string(text::trim(lines[hooked ? 2 : 1])), post_commit ? std::string(lines[3]) : std::string()};
  };
  auto closing = ending();
  auto reading = read_back();
  auto [committed, back] = co_await rt::all(std::move(closing), std::move(reading));
  if (!back) co_return std::unexpected(after_hooks(plan, back.error()));
  std::optional<std::string> changed;
  if (hooked) {
    ChangesByHooks changes{.message = made->message_rewritten, .parents = made->merge_heads_changed};
    if (pressed && committed) changes.files = changed_files(*pressed, *committed);
    // A merge's commit has the heads it merges after the one it was on (what the hooks did to
    // those is told apart); where git did not say whether a merge was in progress, the first
    // parent alone is compared too.
    const auto parents = commit_ids(back->parents);
    const bool merge = (before.merging || !before.heads_known || made->merge_heads_changed) && !amend &&
                       made->parents && made->parents->size() == 1;
    const bool moved = merge ? parents.empty() || parents.front() != made->parents->front()
                             : made->parents && *made->parents != parents;
    // A post-commit amend of the message alone (the same tree, the same parents) is told as the
    // message it gave: against git's message of the commit it replaced, so what git's cleanup
    // did to the user's text is not taken for the hook's.
    const bool replaced = made_commit && made_commit->id != back->sha;
    const bool message_only =
        replaced && changes.files && changes.files->empty() && made_commit->parents == parents;
    if (message_only) changes.message = made->message_rewritten || message_rewritten(made_commit->message, back->message);
    changes.commits = moved || (replaced && !message_only);
    changed = hooks_changed_sentence(changes);
  }
  co_return Committed{std::move(back->sha), std::move(back->subject), std::move(gitlinks),
                      std::move(post_commit_notice), std::move(changed)};
}

Result<CommitMessage> split_commit_message(std::string_view message) {
  std::string text(text::trim(message));
  if (text.empty()) return fail("Commit message must not be blank");
  pellakin::text::replace_all(text, "\r\n", "\n");
  std::vector<std::string> subject, body;
  bool in_body = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (in_body) {
      body.emplace_back(line);
    } else if (text::trim(line).empty()) {
      in_body = true;
    } else {
      subject.emplace_back(text::trim(line));
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  CommitMessage out;
  out.subject = fmt::format("{}", fmt::join(subject, " "));
  std::string joined = fmt::format("{}", fmt::join(body, "\n"));
  if (!text::trim(joined).empty()) out.body = std::string(text::trim(joined));
  return out;
}

std::vector<std::string> literal_pathspecs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fmt::format(":(top,literal){}", p));
  return out;
}

}  // namespace pellakin::coding_git

#include "engine/src/coding_git/run_repository_lfs.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "base/fs/regular_file.hpp"
#include "base/process/command_output.hpp"
#include "base/text/split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/stage_changes.hpp"

namespace pellakin::coding_git {

std::vector<std::string> users_lfs_filter_options(std::string_view z_output) {
  struct Setting {
    std::string_view name, none;
    std::optional<std::string_view> users = std::nullopt;
  };
  Setting settings[] = {{"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}};
  for (const auto& e : git_config_entries(z_output)) {
    // What the repository's own configuration says is the run's.
    if (e.scope == "local" || e.scope == "worktree" || !e.key.starts_with("filter.lfs.")) continue;
    for (auto& s : settings)
      if (e.key.substr(11) == s.name) s.users = e.value;
  }
  if (!settings[0].users && !settings[2].users) return {};
  std::vector<std::string> options;
  for (const auto& s : settings) {
    options.push_back("-c");
    options.push_back(fmt::format("filter.lfs.{}={}", s.name, s.users.value_or(s.none)));
  }
  return options;
}

rt::Task<std::optional<std::vector<std::string>>> run_repository_lfs_filter(std::string top) {
  // The user's own repository runs the user's filters in the engine's step already; a run's
  // repository outside every wall gets none, since nowhere would hold what git-lfs runs.
  auto checkout = recorded_checkout(top);
  if (!checkout || (*checkout && in_users_git_folder((**checkout).common_dir))) co_return std::nullopt;
  if (!git_runs_confined(top)) co_return std::nullopt;
  auto attributes = fs::read_regular_file_within(std::filesystem::path(top) / ".gitattributes", 1 << 20);
  if (!attributes || !*attributes || (**attributes).find("filter=lfs") == std::string::npos) co_return std::nullopt;
  if (!engine_program("git-lfs")) co_return std::nullopt;
  process::Command read = git_read_command(top, {}, {"config", "-z", "--show-scope", "--get-regexp", "^filter\\.lfs\\."});
  auto output = co_await process::command_output(std::move(read), git_query_limit);
  if (!output || !output->success()) co_return std::nullopt;
  auto options = users_lfs_filter_options(output->out);
  if (options.empty()) co_return std::nullopt;
  co_return options;
}

rt::Task<Result<void>> clean_staged_in_run_step(std::string top, std::vector<std::string> leading,
                                                std::vector<std::string> filter,
                                                std::optional<std::vector<std::string>> paths) {
  std::vector<std::string> staged_args = {"diff",          "--cached",           "--name-only",
                                          "-z",            "--no-renames",       "--diff-filter=AMT",
                                          "--no-textconv", "--ignore-submodules=all"};
  auto staged = co_await git_output(top, leading, std::move(staged_args));
  if (!staged) co_return std::unexpected(staged.error());
  if (!staged->success()) co_return fail(git_output_lines(*staged));
  std::string specs;
  for (std::string_view path : text::split(staged->out, '\0')) {
    if (path.empty() || (paths && !paths->empty() && !chosen_path(path, *paths))) continue;
    specs += fmt::format(":(top,literal){}", path);
    specs.push_back('\0');
  }
  if (specs.empty()) co_return Result<void>{};
  // Renormalizing hashes the files again even where the index already knows their times.
  process::Command clean = git_run_step_command(top, leading, filter);
  clean.args({"add", "--renormalize", "--pathspec-from-file=-", "--pathspec-file-nul"});
  auto cleaned = co_await process::command_output(std::move(clean), git_long_limit, std::move(specs));
  if (!cleaned) co_return std::unexpected(cleaned.error());
  if (!cleaned->success()) {
    std::string why = git_output_lines(*cleaned);
    co_return fail(why.empty() ? "git-lfs could not clean the files to commit" : why);
  }
  co_return Result<void>{};
}

rt::Task<Result<SelectionIndex>> selection_index(std::string top, std::vector<std::string> leading,
                                                 std::vector<std::string> pathspecs) {
  std::vector<std::string> dir_args = {"rev-parse", "--absolute-git-dir"};
  auto git_dir = co_await run_git_capture(top, leading, std::move(dir_args));
  if (!git_dir) co_return std::unexpected(git_dir.error());
  SelectionIndex index((std::filesystem::path(std::string(text::trim(*git_dir))) / "pellakin-commit-index").string());
  remove_from_git_folder(index.path());
  // The index's tree, read into the new index, then everything but the chosen paths put back as
  // HEAD has it (an unborn branch: taken out).
  const std::string script =
      "tree=$(\"$@\" write-tree) || exit 1\n"
      "export GIT_INDEX_FILE=\"$PELLAKIN_COMMIT_INDEX\"\n"
      "\"$@\" read-tree \"$tree\" || exit 1\n"
      "exec \"$@\" reset -q --pathspec-from-file=- --pathspec-file-nul\n";
  process::Command build = git_script_command(top, leading, script);
  build.env("PELLAKIN_COMMIT_INDEX", index.path());
  std::string specs(":(top)\0", 7);
  for (const auto& spec : pathspecs) {
    specs += ":(exclude," + spec.substr(2);
    specs.push_back('\0');
  }
  auto built = co_await process::command_output(std::move(build), git_long_limit, std::move(specs));
  if (!built) co_return std::unexpected(built.error());
  if (!built->success()) {
    std::string why = git_output_lines(*built);
    co_return fail(why.empty() ? "The index of the chosen files could not be made" : why);
  }
  co_return index;
}

}  // namespace pellakin::coding_git

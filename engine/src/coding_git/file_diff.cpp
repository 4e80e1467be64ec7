#include "engine/src/coding_git/file_diff.hpp"

#include <filesystem>
#include <fmt/format.h>

#include "base/process/command_output.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/relative_path.hpp"
#include "engine/src/coding_git/change_list.hpp"
#include "engine/src/coding_git/git_diff_runner.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace {

bool git_call_timed_out(const Result<process::CommandOutput>& output) {
  return !output && output.error() == process::timed_out_text;
}

}  // namespace

rt::Task<dispatch::CommandReply> file_diff_command(dispatch::CommandContext ctx, FileDiffRequest r) {
  const std::string& path = r.path;
  auto context_job = rt::run_blocking([&] { return agent_thread_context(*ctx.core, r.agent_id, r.thread_id); });
  auto context = co_await std::move(context_job);
  if (!context) co_return std::unexpected(context.error());
  const std::string folder = context->folder;
  if (auto inside = chat::check_relative_path(folder, path); !inside) co_return std::unexpected(inside.error());

  // One deadline for every git call: a git that hangs anywhere ends the command in time.
  const auto deadline = std::chrono::steady_clock::now() + file_diff_limit;
  const std::string timed_out_reply = "git diff timed out";
  auto filters_run = git_filter_config(folder, deadline);
  auto filters = co_await std::move(filters_run);
  if (!filters && git_time_left(deadline).count() == 0) co_return fail(timed_out_reply);
  const std::vector<std::string> leading = filters.value_or(std::vector<std::string>());

  // Named first: g++ 12 mishandles temporaries built inside a co_await.
  std::vector<std::string> work_tree_args = {"rev-parse", "--is-inside-work-tree"};
  auto work_tree_run = git_output(folder, leading, std::move(work_tree_args), git_time_left(deadline));
  auto work_tree = co_await std::move(work_tree_run);
  if (git_call_timed_out(work_tree)) co_return fail(timed_out_reply);
  if (!work_tree || !work_tree->success() || text::trim(work_tree->out) != "true") {
    co_return fail("no diff for a folder that is not a git repo");
  }
  if (!filters) co_return fail("git diff failed");

  std::vector<std::string> others_args = {"--literal-pathspecs", "ls-files", "--others", "--", path};
  auto others_run = git_output(folder, leading, std::move(others_args), git_time_left(deadline));
  auto others = co_await std::move(others_run);
  if (git_call_timed_out(others)) co_return fail(timed_out_reply);
  bool untracked = false;
  if (others && others->success() && !text::trim(others->out).empty()) {
    std::error_code ec;
    untracked = std::filesystem::is_regular_file(std::filesystem::path(folder) / path, ec);
  }

  std::vector<std::string> head_args = {"rev-parse", "-q", "--verify", "HEAD"};
  auto head_run = git_output(folder, leading, std::move(head_args), git_time_left(deadline));
  auto head = co_await std::move(head_run);
  if (git_call_timed_out(head)) co_return fail(timed_out_reply);
  std::string base = head && head->success() ? std::string(text::trim(head->out)) : std::string(empty_tree_id);

  GitDiffCommand diff{git_command(folder, without_index_refresh(leading), false), file_diff_cap};
  const std::vector<std::string> diff_options = {"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff",
                                                 "--no-textconv", "--ignore-submodules=all"};
  diff.command.args(diff_options);
  std::vector<std::string> target = untracked ? std::vector<std::string>{"--no-index", "--", "/dev/null", path}
                                              : std::vector<std::string>{base, "--", path};
  diff.command.args(target);
  auto diff_run = run_git_diff(std::move(diff), deadline);
  auto output = co_await std::move(diff_run);
  if (!output) co_return std::unexpected(output.error());
  std::string text = output->truncated ? fmt::format("{}\n[diff truncated at 256 KB]\n", output->text)
                                       : std::move(output->text);
  co_return dispatch::take_text_reply(rt::redact_secrets(text));
}

}  // namespace pellakin::coding_git

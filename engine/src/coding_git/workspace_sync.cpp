#include "engine/src/coding_git/workspace_sync.hpp"

#include <algorithm>

#include <filesystem>

#include <fmt/format.h>

#include "base/core/clock.hpp"
#include "base/text/line_split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_transport.hpp"
#include "engine/src/coding_git/stage_changes.hpp"
#include "engine/src/coding_git/github_address.hpp"
#include "engine/src/pipeline/prompt_headline.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace stdfs = std::filesystem;

rt::Task<Result<process::CommandOutput>> workspace_git(std::string folder, GitOverrides overrides,
                                                       std::vector<std::string> args) {
  const std::string sub = args.empty() ? std::string() : args.front();
  if (sub == "init" || sub == "remote" || sub == "config") {
    process::Command command = git_config_command(folder, overrides);
    command.args(args);
    co_return co_await process::command_output(std::move(command), workspace_git_limit);
  }
  if (sub != "push" && sub != "fetch" && sub != "pull" && sub != "ls-remote" && sub != "clone") {
    process::Command command = git_command(folder, overrides, false);
    command.args(args);
    co_return co_await process::command_output(std::move(command), workspace_git_limit);
  }
  // The sync talks to origin only (a push to every push address it has); a clone to the address
  // it is given.
  std::optional<std::string> address;
  std::vector<std::string> addresses;
  if (sub == "clone") {
    auto dashes = std::find(args.begin(), args.end(), "--");
    if (dashes != args.end() && dashes + 1 != args.end()) address = *(dashes + 1);
    // Where git will connect, after the rewrites it sees where it runs: a credential is handed
    // over for that address only.
    if (address) {
      std::vector<std::string> expand = {"ls-remote", "--get-url", "--", *address};
      auto expanded = co_await git_output_text(folder, overrides, std::move(expand));
      std::string_view line = expanded ? text::trim(*expanded) : std::string_view();
      if (!line.empty() && line.find('\n') == std::string_view::npos) address = std::string(line);
    }
  } else if (sub == "push") {
    addresses = co_await remote_addresses(folder, overrides, "origin", true);
    if (!addresses.empty()) address = addresses.front();
  } else {
    address = co_await remote_address(folder, overrides, "origin", false);
  }
  if (addresses.empty()) addresses.push_back(address.value_or("origin"));
  process::Command command = git_transport_command(folder, overrides, false, addresses);
  command.args(args);
  auto ran = co_await process::command_output(std::move(command), workspace_git_limit);
  if (ran && !ran->success() && address) {
    std::string why = transport_error(*ran, folder, "origin", *address);
    if (why != git_output_lines(*ran)) co_return fail(why);
  }
  co_return ran;
}

Result<process::CommandOutput> git_ok_or_error(Result<process::CommandOutput> output) {
  if (!output) return output;
  if (!output->success()) return fail(git_output_lines(*output));
  return output;
}

rt::Task<bool> git_config_is_set(std::string folder, GitOverrides overrides, std::string key) {
  std::vector<std::string> args = {"config", "--get", key};
  auto out = co_await git_output(std::move(folder), std::move(overrides), std::move(args));
  co_return out && out->success() && !text::trim(out->out).empty();
}

rt::Task<std::optional<GitOverrides>> ensure_git_identity(std::string folder) {
  auto filters = co_await git_filter_config(folder);
  if (!filters) co_return std::nullopt;
  GitOverrides overrides = std::move(*filters);
  std::string name_key = "user.name";
  if (!co_await git_config_is_set(folder, overrides, name_key)) {
    overrides.insert(overrides.end(), {"-c", fmt::format("user.name={}", engine_git_name)});
  }
  std::string email_key = "user.email";
  if (!co_await git_config_is_set(folder, overrides, email_key)) {
    overrides.insert(overrides.end(), {"-c", fmt::format("user.email={}", engine_git_email)});
  }
  co_return overrides;
}

rt::Task<std::optional<std::string>> workspace_git_dir(std::string folder) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(stdfs::path(folder) / ".git", ec))) co_return std::nullopt;
  auto filters = co_await git_filter_config(folder);
  if (!filters) co_return std::nullopt;
  // The address as configured: `remote get-url` would answer it rewritten by url.insteadOf,
  // which says where git goes, not which repository the workspace belongs to.
  std::vector<std::string> args = {"config", "--get", "remote.origin.url"};
  auto out = co_await git_output(std::move(folder), std::move(*filters), std::move(args));
  if (!out || !out->success()) co_return std::nullopt;
  std::string_view url = text::trim(out->out);
  if (url.empty()) co_return std::nullopt;
  co_return std::string(url);
}

namespace {

std::string sync_normalized_repo(std::string_view address) {
  if (auto url = github_repo_url(address)) return *url;
  return std::string(text::trim(address));
}

}  // namespace

rt::Task<Status> check_sync_origin(std::string folder, std::string expected) {
  auto origin = co_await workspace_git_dir(std::move(folder));
  if (!origin) co_return fail(std::string(sync_no_origin_text));
  if (sync_normalized_repo(*origin) != sync_normalized_repo(expected)) co_return fail(std::string(sync_other_repo_text));
  co_return Status{};
}

std::string git_dir_line_path(std::string_view line, const std::string& folder) {
  std::string_view trimmed = text::trim(line);
  stdfs::path path = trimmed.starts_with('/') ? stdfs::path(std::string(trimmed)) : stdfs::path(folder) / std::string(trimmed);
  std::error_code ec;
  auto canonical = stdfs::canonical(path, ec);
  return ec ? path.string() : canonical.string();
}

rt::Task<Result<std::string>> remote_default_branch(std::string folder, GitOverrides overrides) {
  std::vector<std::string> args = {"ls-remote", "--upload-pack=git-upload-pack", "--symref", "origin", "HEAD"};
  auto ran = co_await workspace_git(std::move(folder), std::move(overrides), std::move(args));
  auto listed = git_ok_or_error(std::move(ran));
  if (!listed) co_return std::unexpected(listed.error());
  constexpr std::string_view prefix = "ref: refs/heads/";
  for (std::string_view line : text::split_lines(listed->out)) {
    if (line.empty() || line.size() < 16 || !line.starts_with(prefix)) continue;
    std::string_view rest = line.substr(prefix.size());
    co_return std::string(rest.substr(0, rest.find('\t')));
  }
  co_return std::string("main");
}

rt::Task<std::optional<std::string>> origin_default_branch(std::string folder, GitOverrides overrides,
                                                           std::string current) {
  std::vector<std::string> dir_args = {"rev-parse", "--git-dir", "--git-common-dir"};
  auto dirs = co_await git_output(folder, overrides, dir_args);
  if (!dirs || !dirs->success()) co_return std::nullopt;
  std::vector<std::string> paths;
  for (std::string_view line : text::split_lines(dirs->out)) paths.push_back(git_dir_line_path(line, folder));
  // The main working tree has one git folder: only a linked worktree has a default branch apart.
  if (paths.size() != 2 || paths[0] == paths[1]) co_return std::nullopt;

  auto branch = co_await origin_head_branch(folder, overrides);
  if (!branch || *branch == current) co_return std::nullopt;
  co_return std::move(*branch);
}

rt::Task<Result<std::string>> origin_head_branch(std::string folder, GitOverrides overrides) {
  std::vector<std::string> head_args = {"symbolic-ref", "-q", "--short", "refs/remotes/origin/HEAD"};
  auto head = co_await git_output(folder, overrides, head_args);
  if (head && head->success()) {
    std::string_view name = text::trim(head->out);
    if (name.size() > 7 && name.starts_with("origin/")) co_return std::string(name.substr(7));
  }
  co_return co_await remote_default_branch(folder, overrides);
}

rt::Task<Result<CommitOutcome>> workspace_commit(std::string folder, GitOverrides overrides, std::string message) {
  StageRequest stage{folder, overrides, {}, std::nullopt, workspace_git_limit};
  if (auto added = co_await stage_changes(std::move(stage)); !added) co_return std::unexpected(added.error());
  std::vector<std::string> staged_args = {"diff", "--cached", "--quiet"};
  auto staged = co_await git_output(folder, overrides, staged_args);
  if (!staged) co_return std::unexpected(staged.error());
  if (staged->code == 0) co_return CommitOutcome::nothing_to_commit;
  if (staged->code != 1) co_return fail(git_output_lines(*staged));
  // Signing would wait for a key or an agent the run cannot answer.
  GitOverrides unsigned_overrides = overrides;
  unsigned_overrides.insert(unsigned_overrides.end(), {"-c", "commit.gpgsign=false"});
  std::vector<std::string> commit_args = {"commit", "-q", "-m", message};
  auto commit_ran = co_await workspace_git(folder, unsigned_overrides, commit_args);
  auto committed = git_ok_or_error(std::move(commit_ran));
  if (!committed) co_return std::unexpected(committed.error());
  co_return CommitOutcome::committed;
}

rt::Task<Result<int64_t>> commits_ahead_of_origin(std::string folder, GitOverrides overrides, std::string branch) {
  const std::string ref = "refs/remotes/origin/" + branch;
  std::vector<std::string> verify_args = {"rev-parse", "--verify", "-q", ref};
  auto verified = co_await git_output(folder, overrides, verify_args);
  std::vector<std::string> count_args;
  if (verified && verified->success()) {
    count_args = {"rev-list", "--count", ref + "..HEAD"};
  } else {
    count_args = {"rev-list", "--count", "HEAD", "--not", "--remotes=origin"};
  }
  auto counted = co_await git_output(folder, overrides, count_args);
  std::optional<int64_t> n;
  if (counted && counted->success()) n = git_integer(counted->out);
  if (!n) co_return fail(fmt::format("The branch {} could not be compared with its origin, so it was not synced.", branch));
  co_return *n;
}

std::string trim_to_string(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) (void)text::next_code_point(text, pos);
  return std::string(text::trim(text.substr(0, pos)));
}

int64_t unix_now_secs() {
  int64_t ms = now_unix_ms();
  return ms < 0 ? 0 : ms / 1000;
}

std::string run_commit_subject(std::string_view prompt) {
  std::string subject = trim_to_string(rt::redact_secrets(pipeline::prompt_headline(prompt)), 72);
  return subject.empty() ? std::string(default_commit_subject) : subject;
}

rt::Task<Result<SyncOutcome>> sync_workspace_with_origin(std::string folder, std::string expected_repo,
                                                         std::string commit_subject) {
  SyncOutcome outcome;
  auto overrides = co_await ensure_git_identity(folder);
  if (!overrides) co_return fail(std::string(sync_settings_text));
  outcome.overrides = std::move(*overrides);
  auto origin = co_await check_sync_origin(folder, std::move(expected_repo));
  if (!origin) co_return fail(rt::redact_secrets(origin.error()));
  auto branch = co_await git_symbolic_ref(folder, outcome.overrides);
  if (!branch) co_return fail(std::string(sync_detached_text));
  outcome.branch = std::move(*branch);
  outcome.default_branch = co_await origin_default_branch(folder, outcome.overrides, outcome.branch);
  auto committed = co_await workspace_commit(folder, outcome.overrides, std::move(commit_subject));
  if (!committed) co_return fail(rt::redact_secrets(committed.error()));
  outcome.committed = *committed == CommitOutcome::committed;
  std::string compared = outcome.default_branch.value_or(outcome.branch);
  auto ahead = co_await commits_ahead_of_origin(folder, outcome.overrides, compared);
  if (!ahead) co_return fail(rt::redact_secrets(ahead.error()));
  outcome.ahead = *ahead;
  co_return outcome;
}

}  // namespace pellakin::coding_git

#include "engine/src/coding_git/gitlink_remote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/process/command_output.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_transport.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace {

// Asking more remotes than this of one nested repository tells nothing more.
constexpr std::size_t most_asked_remotes = 4;

// What one remote said of its refs: nothing when it did not answer.
rt::Task<std::optional<std::vector<std::string>>> remote_tips(std::string top, NestedCheckout nested,
                                                              std::vector<std::string> leading, std::string remote,
                                                              std::string address) {
  // git's own upload program, never one the nested repository's configuration names.
  process::Command ask = git_transport_command(top, leading, false, address);
  aim_at_nested(ask, nested);
  ask.args({"ls-remote", "--upload-pack=git-upload-pack", "--", remote});
  auto asked = co_await process::command_output(std::move(ask), git_query_limit);
  if (!asked || !asked->success()) co_return std::nullopt;
  co_return ls_remote_ids(asked->out);
}

// Whether `commit` is one of `tips` or an ancestor of one the nested repository has.
rt::Task<bool> reachable_from(std::string top, NestedCheckout nested, std::vector<std::string> leading,
                              std::string commit, std::vector<std::string> tips) {
  if (std::find(tips.begin(), tips.end(), commit) != tips.end()) co_return true;
  if (tips.empty()) co_return false;
  std::string wanted;
  for (const auto& tip : tips) wanted += tip + "\n";
  process::Command check = git_read_command(top, leading, {"cat-file", "--batch-check"});
  aim_at_nested(check, nested);
  auto checked = co_await process::command_output(std::move(check), git_query_limit, std::move(wanted));
  if (!checked || !checked->success()) co_return false;
  // A tip this repository lacks says nothing here; one it has bounds the walk.
  std::string walk = commit + "\n";
  for (const auto& line : non_blank_lines(checked->out)) {
    auto space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, 7, "commit ") == 0) walk += "^" + line.substr(0, space) + "\n";
  }
  if (walk.find('^') == std::string::npos) co_return false;
  process::Command list = git_read_command(top, leading, {"rev-list", "-n", "1", "--stdin"});
  aim_at_nested(list, nested);
  auto listed = co_await process::command_output(std::move(list), git_query_limit, std::move(walk));
  co_return listed && listed->success() && text::trim(listed->out).empty();
}

}  // namespace

std::vector<std::string> ls_remote_ids(std::string_view output) {
  std::vector<std::string> ids;
  for (const auto& line : non_blank_lines(output)) {
    auto tab = line.find('\t');
    if (tab != std::string::npos && tab > 0) ids.push_back(line.substr(0, tab));
  }
  return ids;
}

rt::Task<std::optional<std::string>> gitlink_refusal(std::string top, NestedCheckout nested, std::string commit) {
  auto pins = co_await nested_filter_config(top, nested);
  if (!pins)
    co_return fmt::format("The nested repository {} could not be read, so the commit it would record could not be "
                          "checked: nothing was committed",
                          nested.path);
  std::vector<std::string> list_args = {"remote"};
  auto listed = co_await nested_git_output(top, nested, *pins, std::move(list_args));
  std::vector<std::string> remotes;
  if (listed && listed->success())
    for (const auto& line : non_blank_lines(listed->out)) remotes.emplace_back(text::trim(line));
  if (remotes.empty())
    co_return fmt::format("{} is a nested repository with no remote, so the commit it would record could be fetched from "
                          "nowhere: nothing was committed",
                          nested.path);
  std::stable_partition(remotes.begin(), remotes.end(), [](const std::string& r) { return r == "origin"; });
  if (remotes.size() > most_asked_remotes) remotes.resize(most_asked_remotes);

  std::vector<std::string> silent, lacking;
  for (const auto& remote : remotes) {
    std::vector<std::string> url_args = {"remote", "get-url", "--", remote};
    auto url = co_await nested_git_output(top, nested, *pins, std::move(url_args));
    std::string address = url && url->success() ? std::string(text::trim(url->out)) : remote;
    // git takes a relative folder from where it runs: the nested work tree.
    if (local_git_address(address) && !address.starts_with('/') && !address.starts_with("file://"))
      address = (std::filesystem::path(nested.work_tree) / address).lexically_normal().string();
    auto tips = co_await remote_tips(top, nested, *pins, remote, address);
    if (!tips) {
      silent.push_back(fmt::format("{} ({})", remote, rt::redact_secrets(address)));
      continue;
    }
    if (co_await reachable_from(top, nested, *pins, commit, std::move(*tips))) co_return std::nullopt;
    lacking.push_back(remote);
  }
  const std::string short_commit = commit.substr(0, 12);
  if (!lacking.empty())
    co_return fmt::format("The commit {} of the nested repository {} is not on its remote {}, so nobody else could "
                          "fetch it: push it there first; nothing was committed",
                          short_commit, nested.path, fmt::join(lacking, " or "));
  co_return fmt::format("The remote {} of the nested repository {} did not answer, so nobody could be shown to have "
                        "the commit {} its gitlink would record: nothing was committed",
                        fmt::join(silent, " or "), nested.path, short_commit);
}

}  // namespace pellakin::coding_git

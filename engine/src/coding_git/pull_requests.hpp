#pragma once
// The pull request of a chat's branch, read and opened through the GitHub command-line tool with
// the user's own sign-in. Views are kept a minute per folder and branch.
#include <chrono>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::coding_git {

inline constexpr std::string_view gh_unavailable_text = "gh is not installed or not logged in";

// "{passing}/{all} passing" of a `statusCheckRollup` array; none when there are no checks.
std::optional<std::string> check_summary(const Json& rollup);

// {url, number, state, title (redacted), checks} of `gh pr view --json` output that is an object;
// every field at its default for any other JSON value.
Json pull_request_info(const Json& view);

// A cached view of this age is answered without gh: under 60 whole seconds.
bool pull_request_fresh(std::chrono::steady_clock::duration age);

// The last line of gh's output that is an address ("http..."), trailing white space cut.
std::optional<std::string> pull_request_address(std::string_view out);

rt::Task<dispatch::CommandReply> git_pr_view_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> git_pr_create_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::coding_git

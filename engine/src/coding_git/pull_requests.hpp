#pragma once
// The pull request of a chat's branch, read and opened through the GitHub command-line tool with
// the user's own sign-in. Views are kept a minute per folder and branch.
#include <chrono>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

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

rt::Task<dispatch::CommandReply> git_pr_view_command(dispatch::CommandContext ctx, dispatch::AgentThreadRequest r);

// A pull request of the chat's branch, pushed first when the remote lacks it; into `base` when
// one is named.
struct PullRequestCreateRequest : dispatch::AgentThreadRequest {
  std::string title;
  std::optional<std::string> body;
  bool draft = false;
  std::optional<std::string> base;
};
inline constexpr auto git_pr_create_args = dispatch::arg_fields<PullRequestCreateRequest>({
    dispatch::arg<&PullRequestCreateRequest::agent_id, PullRequestCreateRequest>("agent_id",
                                                                                 dispatch::TextUse::system),
    dispatch::arg<&PullRequestCreateRequest::thread_id, PullRequestCreateRequest>("thread_id"),
    dispatch::arg<&PullRequestCreateRequest::title>("title", dispatch::TextUse::argument),
    dispatch::arg<&PullRequestCreateRequest::body>("body", dispatch::TextUse::system),
    dispatch::arg<&PullRequestCreateRequest::draft>("draft", dispatch::ArgNeed::optional),
    dispatch::arg<&PullRequestCreateRequest::base>("base", dispatch::TextUse::argument),
});
rt::Task<dispatch::CommandReply> git_pr_create_command(dispatch::CommandContext ctx, PullRequestCreateRequest r);

}  // namespace pellakin::coding_git

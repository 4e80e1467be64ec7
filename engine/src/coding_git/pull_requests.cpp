#include "engine/src/coding_git/pull_requests.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/process/command_output.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/coding_status.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/gh_command.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/git_push.hpp"
#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto gh_pr_limit = 60s;

struct CachedPullRequest {
  Clock::time_point at;
  std::optional<Json> info;  // none: the branch has no pull request
};

struct PullRequestCache {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, CachedPullRequest> entries;
};

PullRequestCache& pull_request_cache() {
  static PullRequestCache* cache = new PullRequestCache();
  return *cache;
}

std::string text_field(const Json& o, const char* key) {
  auto at = o.find(key);
  return at != o.end() && at->is_string() ? at->get<std::string>() : std::string();
}

// The pins gh's own git gets in the chat's folder: the repository's filters off, and no look into
// a nested repository (a run's, whose filters and configuration would run outside its walls).
rt::Task<std::vector<std::string>> gh_git_options(std::string folder) {
  std::vector<std::string> options = (co_await git_filter_config(folder)).value_or(std::vector<std::string>{});
  options.insert(options.end(), {"-c", "diff.ignoreSubmodules=all", "-c", "status.submoduleSummary=false", "-c",
                                 "submodule.recurse=false"});
  co_return options;
}

rt::Task<Result<std::string>> pr_chat_folder(const core::CorePtr& core, const ChatArgs& chat) {
  auto context = co_await chat_context(core, chat);
  if (!context) co_return std::unexpected(context.error());
  co_return std::move(context->folder);
}

}  // namespace

std::optional<std::string> check_summary(const Json& rollup) {
  if (!rollup.is_array() || rollup.empty()) return std::nullopt;
  std::size_t passing = 0;
  for (const auto& item : rollup) {
    if (!item.is_object()) continue;
    auto conclusion = item.find("conclusion");
    const Json* word = conclusion != item.end() ? &*conclusion : nullptr;
    if (!word) {
      auto state = item.find("state");
      if (state != item.end()) word = &*state;
    }
    if (!word || !word->is_string()) continue;
    const auto& text = word->get_ref<const std::string&>();
    if (text == "SUCCESS" || text == "NEUTRAL" || text == "SKIPPED") ++passing;
  }
  return fmt::format("{}/{} passing", passing, rollup.size());
}

Json pull_request_info(const Json& view) {
  Json empty = Json::object();
  const Json& o = view.is_object() ? view : empty;
  Json info = Json::object();
  info["url"] = text_field(o, "url");
  int64_t number = 0;
  if (auto at = o.find("number"); at != o.end()) number = json::as_int64(*at).value_or(0);
  info["number"] = number;
  info["state"] = text_field(o, "state");
  info["title"] = rt::redact_secrets(text_field(o, "title"));
  std::optional<std::string> checks;
  if (auto at = o.find("statusCheckRollup"); at != o.end()) checks = check_summary(*at);
  info["checks"] = checks ? Json(*checks) : Json(nullptr);
  return info;
}

bool pull_request_fresh(Clock::duration age) { return std::chrono::duration_cast<std::chrono::seconds>(age).count() < 60; }

std::optional<std::string> pull_request_address(std::string_view out) {
  if (out.ends_with('\n')) out.remove_suffix(1);
  while (!out.empty()) {
    std::size_t nl = out.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? out : out.substr(nl + 1);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(0, nl);
    line = text::trim(line);
    if (line.size() >= 4 && line.starts_with("http")) return std::string(line);
    if (nl == std::string_view::npos) break;
  }
  return std::nullopt;
}

rt::Task<dispatch::CommandReply> git_pr_view_command(dispatch::CommandContext ctx, dispatch::AgentThreadRequest r) {
  auto folder = co_await pr_chat_folder(ctx.core, r);
  if (!folder) co_return std::unexpected(folder.error());
  if (!co_await gh_auth_status()) co_return fail(std::string(gh_unavailable_text));
  auto leading = co_await check_git_folder(*folder);
  if (!leading) co_return std::unexpected(leading.error());
  auto branch = co_await git_symbolic_ref(*folder, *leading);
  auto key = std::make_pair(*folder, branch.value_or(""));
  auto& cache = pull_request_cache();
  {
    std::lock_guard lock(cache.lock);
    auto at = cache.entries.find(key);
    if (at != cache.entries.end() && pull_request_fresh(Clock::now() - at->second.at))
      co_return at->second.info ? json::write(*at->second.info) : std::string("null");
  }
  auto command = gh_command();
  if (!command) co_return fail(std::string(gh_unavailable_text));
  command->cwd(*folder).args({"pr", "view", "--json", "url,number,state,title,statusCheckRollup"});
  pin_git_config(*command, *folder, co_await gh_git_options(*folder));
  auto out = co_await process::command_output(std::move(*command), gh_pr_limit);
  if (!out) co_return std::unexpected(out.error());
  std::optional<Json> info;
  if (!out->success()) {
    std::string why = git_output_lines(*out);
    if (why.find("no pull requests found") == std::string::npos) co_return fail(why);
  } else {
    auto parsed = json::parse(out->out);
    if (!parsed) co_return fail("Unreadable gh output");
    info = pull_request_info(*parsed);
  }
  {
    std::lock_guard lock(cache.lock);
    cache.entries[key] = CachedPullRequest{Clock::now(), info};
  }
  co_return info ? json::write(*info) : std::string("null");
}

rt::Task<dispatch::CommandReply> git_pr_create_command(dispatch::CommandContext ctx, PullRequestCreateRequest r) {
  auto folder = co_await pr_chat_folder(ctx.core, r);
  if (!folder) co_return std::unexpected(folder.error());

  std::string title(text::trim(r.title));
  if (title.empty()) co_return fail("Title must not be blank");
  if (!co_await gh_auth_status()) co_return fail(std::string(gh_unavailable_text));
  std::optional<std::string> base;
  if (r.base && !text::trim(*r.base).empty()) {
    auto checked = valid_git_ref(text::trim(*r.base));
    if (!checked) co_return std::unexpected(checked.error());
    base = std::move(*checked);
  }
  GitStatus status = co_await git_status_porcelain(*folder, true);
  if (!status.is_repo) co_return fail(std::string(not_a_git_folder));
  if (!status.upstream || status.ahead >= 1) {
    auto pushed = co_await push_thread_branch(*folder, !status.upstream.has_value(), false);
    if (!pushed) co_return std::unexpected(pushed.error());
  }
  auto command = gh_command();
  if (!command) co_return fail(std::string(gh_unavailable_text));
  // The body goes in on standard input: a description has no reason to be bounded by one argument.
  command->cwd(*folder).args({"pr", "create", "--title", title, "--body-file", "-"});
  pin_git_config(*command, *folder, co_await gh_git_options(*folder));
  if (r.draft) command->arg("--draft");
  if (base) command->args({"--base", *base});
  auto out = co_await process::command_output(std::move(*command), gh_pr_limit, r.body.value_or(""));
  if (!out) co_return std::unexpected(out.error());
  if (!out->success()) co_return fail(git_output_lines(*out));
  auto url = pull_request_address(out->out);
  if (!url) co_return fail("gh did not print a pull request address");
  schedule_coding_status(ctx.core, r.agent_id, r.thread_id);
  Json reply = Json::object();
  reply["url"] = *url;
  co_return json::write(reply);
}

}  // namespace pellakin::coding_git

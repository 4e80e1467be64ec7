#include "engine/src/coding_git/git_reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/core/stable_sort.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/paths.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/task_changes.hpp"
#include "base/text/split.hpp"

namespace pellakin::coding_git {

namespace {

constexpr std::size_t max_branches = 200;

constexpr record::Field<BranchEntry> branch_fields[] = {
    {"name", &BranchEntry::name}, {"current", &BranchEntry::current}, {"upstream", &BranchEntry::upstream},
    {"sha", &BranchEntry::sha},   {"remote", &BranchEntry::remote},
};
constexpr record::Field<LogEntry> log_fields[] = {
    {"sha", &LogEntry::sha}, {"subject", &LogEntry::subject}, {"author", &LogEntry::author}, {"at", &LogEntry::at},
};

}  // namespace

Json branch_json(const BranchEntry& branch) { return record::to_json<BranchEntry>(branch, branch_fields); }
Json log_json(const LogEntry& entry) { return record::to_json<LogEntry>(entry, log_fields); }

std::optional<BranchEntry> parse_branch_line(std::string_view line) {
  auto fields = text::split(line, '\x1f');
  if (fields.size() < 5) return std::nullopt;
  BranchEntry b;
  b.remote = fields[1].starts_with("refs/remotes/");
  if (b.remote && fields[1].ends_with("/HEAD")) return std::nullopt;
  b.current = fields[0] == "*";
  if (!fields[3].empty()) b.upstream = std::string(fields[3]);
  b.name = std::string(fields[2]);
  b.sha = std::string(fields[4]);
  return b;
}

std::optional<LogEntry> parse_log_record(std::string_view record) {
  while (!record.empty() && record.front() == '\n') record.remove_prefix(1);
  auto fields = text::split(record, '\x1f');
  if (fields.size() < 4) return std::nullopt;
  auto seconds = git_integer(fields[2]);
  if (!seconds) return std::nullopt;
  return LogEntry{std::string(fields[0]), rt::redact_secrets(fields[3]), rt::redact_secrets(fields[1]), *seconds * 1000};
}

rt::Task<Result<std::string>> resolve_agent_repo(core::CorePtr core, std::string agent_id, std::string repo_path) {
  auto known = co_await rt::run_blocking([&]() -> Result<std::vector<std::string>> {
    return core->with_db([&](sqlite::Database& db) -> Result<std::vector<std::string>> {
      auto st = db.query("SELECT changes_json FROM tasks WHERE agent_id = ?1 AND changes_json IS NOT NULL AND "
                         "changes_json LIKE '%\"repos\"%'",
                         agent_id);
      if (!st) return fail(db::sql_error_text(st.error()));
      std::vector<std::string> paths;
      for (;;) {
        auto has = st->step();
        if (!has) return fail(db::sql_error_text(has.error()));
        if (!*has) break;
        auto changes = run::read_task_changes(st->opt_text(0));
        if (!changes) continue;
        for (const auto& repo : changes->repos) {
          if (!repo.path.empty() && std::find(paths.begin(), paths.end(), repo.path) == paths.end())
            paths.push_back(repo.path);
        }
      }
      return paths;
    });
  });
  if (!known) co_return std::unexpected(known.error());
  if (repo_path.empty() || std::find(known->begin(), known->end(), repo_path) == known->end())
    co_return fail("That folder is not one this agent worked in");
  std::error_code ec;
  if (!std::filesystem::is_directory(repo_path, ec)) co_return fail("That folder is no longer a git repository");
  if (auto checked = co_await check_git_folder(repo_path); !checked) {
    if (checked.error() != not_a_git_folder) co_return std::unexpected(checked.error());
    co_return fail("That folder is no longer a git repository");
  }
  co_return repo_path;
}

rt::Task<dispatch::CommandReply> git_status_command(dispatch::CommandContext ctx, dispatch::AgentThreadRequest r) {
  auto context = co_await chat_context(ctx.core, r);
  if (!context) co_return std::unexpected(context.error());
  auto status = co_await git_status_porcelain(context->folder, false);
  if (status.error) co_return fail(*status.error);
  co_return json::write(git_status_json(status));
}

rt::Task<dispatch::CommandReply> git_branches_command(dispatch::CommandContext ctx, dispatch::AgentThreadRequest r) {
  auto context = co_await chat_context(ctx.core, r);
  if (!context) co_return std::unexpected(context.error());
  auto leading = co_await check_git_folder(context->folder);
  if (!leading) co_return std::unexpected(leading.error());
  std::vector<std::string> for_each_ref = {"for-each-ref", "--sort=-committerdate", "--format=%(HEAD)%1f%(refname)%1f%(refname:short)%1f%(upstream:short)%1f%(objectname:short)", "refs/heads", "refs/remotes"};
  auto out = co_await run_git_capture(
      context->folder, *leading,
      std::move(for_each_ref));
  if (!out) co_return std::unexpected(out.error());
  std::vector<BranchEntry> entries;
  for (auto line : text::split(*out, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto b = parse_branch_line(line)) entries.push_back(std::move(*b));
  }
  stable_sort_by(entries, [](const BranchEntry& a, const BranchEntry& b) {
    if (a.current != b.current) return a.current;
    return !a.remote && b.remote;
  });
  Json list = Json::array();
  for (std::size_t i = 0; i < entries.size() && i < max_branches; ++i) list.push_back(branch_json(entries[i]));
  co_return json::write(list);
}

rt::Task<dispatch::CommandReply> git_log_command(dispatch::CommandContext ctx, GitLogRequest r) {
  auto context = co_await chat_context(ctx.core, r);
  if (!context) co_return std::unexpected(context.error());
  std::string folder = context->folder;
  if (r.repo_path) {
    auto repo = co_await resolve_agent_repo(ctx.core, context->agent.id, *r.repo_path);
    if (!repo) co_return std::unexpected(repo.error());
    folder = std::move(*repo);
  }
  auto leading = co_await check_git_folder(folder);
  if (!leading) co_return std::unexpected(leading.error());
  uint64_t n = std::clamp<uint64_t>(r.limit.value_or(50), 1, 100);
  std::vector<std::string> log_args = {"log", "-n", std::to_string(n), "--format=%H%x1f%an%x1f%at%x1f%s%x1e"};
  auto out = co_await git_output(folder, *leading, std::move(log_args));
  if (!out) co_return std::unexpected(out.error());
  Json list = Json::array();
  if (out->success()) {
    for (auto piece : text::split(out->out, '\x1e')) {
      if (auto e = parse_log_record(piece)) list.push_back(log_json(*e));
    }
  }
  co_return json::write(list);
}

}  // namespace pellakin::coding_git

#include "engine/src/workspace/worktree_cleanup.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/whole_integer.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/paths.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/process_tree.hpp"
#include "engine/src/coding_git/script_runs.hpp"
#include "engine/src/coding_git/terminals.hpp"
#include "engine/src/coding_git/thread_workspace.hpp"
#include "engine/src/coding_git/worktree_remove.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::workspace {

namespace {

constexpr int64_t cleanup_day_ms = 86'400'000;

struct CleanupCandidate {
  int64_t thread_id = 0;
  std::string agent_id;
  bool archived = false;
  int64_t updated_at = 0;
  std::string path;
};

std::optional<std::string> cleanup_setting(sqlite::Database& db, std::string_view key) {
  auto value = db::read_setting(db, key);
  return value ? *value : std::nullopt;
}

std::vector<CleanupCandidate> cleanup_candidates(sqlite::Database& db) {
  std::vector<CleanupCandidate> rows;
  auto st = db.prepare(
      "SELECT id, agent_id, archived, updated_at, worktree_path FROM threads\n"
      "             WHERE workspace_state = 'ready' AND worktree_path IS NOT NULL ORDER BY id");
  if (!st) return rows;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    auto agent = st->opt_text(1);
    auto path = st->opt_text(4);
    if (!agent || !path) continue;
    rows.push_back({st->int64(0), *agent, st->int64(2) != 0, st->int64(3), *path});
  }
  return rows;
}

// A worktree folder without ".git" is only touched inside the engine's worktree folder.
bool cleanup_folder_ours(const std::string& path, const std::string& worktrees) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::path(path) / ".git", ec)) return true;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return false;
  auto root = std::filesystem::canonical(worktrees, ec);
  if (ec) return false;
  return approvals::path_starts_with(canonical.string(), root.string());
}

bool script_runs_in(const std::string& folder) {
  auto held = coding_git::lock_global_process_list();
  for (const auto& state : coding_git::script_runs(held)) {
    if (!state->finished() && approvals::path_starts_with(state->cwd, folder)) return true;
  }
  return false;
}

}  // namespace

std::optional<uint32_t> cleanup_days_setting(std::string_view text) {
  auto days = text::parse_integer<uint32_t>(text::trim(text));
  if (!days || *days < 1 || *days > 3650) return std::nullopt;
  return days;
}

CleanupRule cleanup_rule_for(const agent::AgentCoding& coding, const std::optional<std::string>& keep_when_setting,
                             const std::optional<std::string>& after_days_setting) {
  if (coding.cleanup) return {coding.cleanup->keep_when, coding.cleanup->after_days};
  CleanupRule rule{"uncommitted", std::nullopt};
  if (keep_when_setting) {
    std::string keep(text::trim(*keep_when_setting));
    if (keep == "uncommitted" || keep == "any" || keep == "tracked") rule.keep_when = keep;
  }
  if (after_days_setting) rule.after_days = cleanup_days_setting(*after_days_setting);
  return rule;
}

Json cleanup_report_json(const CleanupReport& report) {
  static constexpr record::Field<RemovedWorktree> removed_fields[] = {
      {"threadId", &RemovedWorktree::thread_id}, {"path", &RemovedWorktree::path},
      {"reason", &RemovedWorktree::reason},
  };
  Json removed = Json::array();
  for (const auto& r : report.removed) removed.push_back(record::to_json<RemovedWorktree>(r, removed_fields));
  Json o = Json::object();
  o["removed"] = std::move(removed);
  o["kept"] = report.kept;
  return o;
}

rt::Task<CleanupReport> worktree_cleanup_core(core::CorePtr core, bool dry_run, bool automatic) {
  struct Start {
    std::optional<std::string> keep_when, after_days;
    int64_t now = 0;
    std::vector<CleanupCandidate> rows;
    std::string worktrees;
  };
  auto started = co_await rt::run_blocking([&] {
    Start s;
    core->with_db([&](sqlite::Database& db) {
      s.keep_when = cleanup_setting(db, "coding.keepWhen");
      s.after_days = cleanup_setting(db, "coding.cleanupAfterDays");
    });
    s.now = now_unix_ms();
    s.rows = core->with_db([](sqlite::Database& db) { return cleanup_candidates(db); });
    s.worktrees = coding_git::worktrees_dir(*core);
    return s;
  });
  CleanupReport report;
  if (!started) co_return report;
  const Start& start = *started;
  for (const auto& row : start.rows) {
    auto agent = co_await rt::run_blocking([&] { return core::get_agent(*core, row.agent_id); });
    if (!agent || !*agent || !(*agent)->coding.enabled) continue;
    auto rule = cleanup_rule_for((*agent)->coding, start.keep_when, start.after_days);
    if (!rule.after_days && automatic) continue;
    std::string reason = "archived";
    if (!row.archived) {
      if (!rule.after_days || start.now - row.updated_at <= int64_t(*rule.after_days) * cleanup_day_ms) continue;
      reason = "untouched for " + std::to_string(*rule.after_days) + " days";
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(row.path, ec) || !cleanup_folder_ours(row.path, start.worktrees)) {
      ++report.kept;
      continue;
    }
    auto in_use = co_await rt::run_blocking([&] {
      auto running = core->with_db([&](sqlite::Database& db) { return chat::thread_has_running_task(db, row.thread_id); });
      if (!running || *running) return true;
      return script_runs_in(row.path) || coding_git::has_terminal_shell(row.agent_id, row.thread_id);
    });
    if (!in_use || *in_use) {
      ++report.kept;
      continue;
    }
    auto status = co_await coding_git::git_status_porcelain(row.path, true);
    auto filters = co_await coding_git::git_filter_config(row.path);
    const bool changes = status.is_repo && !status.clean;
    int64_t unshared = 0;
    if (status.is_repo && !changes) {
      auto filter_names = filters.value_or(std::vector<std::string>());
      unshared = co_await coding_git::count_unpushed_commits(row.path, std::move(filter_names));
    }
    const auto& keep = rule.keep_when;
    bool kept = keep == "uncommitted" ? changes
                : keep == "tracked"   ? changes || unshared > 0
                : keep == "any"       ? changes || unshared > 0 || automatic
                                      : true;
    if (kept) {
      ++report.kept;
      continue;
    }
    if (!dry_run) {
      auto removed = co_await coding_git::remove_thread_worktree(core, row.thread_id, true);
      if (!removed) {
        ++report.kept;
        continue;
      }
    }
    report.removed.push_back(RemovedWorktree{row.thread_id, row.path, std::move(reason)});
  }
  co_return report;
}

rt::Task<dispatch::CommandReply> worktree_cleanup_command(dispatch::CommandContext ctx, WorktreeCleanupRequest r) {
  auto report = co_await worktree_cleanup_core(ctx.core, r.dry_run, false);
  co_return json::write(cleanup_report_json(report));
}

}  // namespace pellakin::workspace

#include "engine/src/turn/turn_prep.hpp"

#include "base/sqlite/one_commit.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <variant>
#include <nlohmann/json.hpp>

#include "base/rt/search_path.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/folder_rules.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/computer/consent.hpp"
#include "engine/src/computer/stop_checks.hpp"
#include "engine/src/connector/dev_folders.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/run/provider_lookup.hpp"
#include "engine/src/turn/launch/coding_folder.hpp"
#include "engine/src/turn/launch/connector_lookup.hpp"

namespace pellakin::turn {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view ladder[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
constexpr std::string_view claude_efforts[] = {"low", "medium", "high", "xhigh", "max"};

std::optional<std::size_t> ladder_index(std::string_view effort) {
  for (std::size_t i = 0; i < std::size(ladder); ++i) {
    if (ladder[i] == effort) return i;
  }
  return std::nullopt;
}

std::string nothing_started(std::string_view text) { return fmt::format("{} Nothing was started.", text); }

bool same_normal_path(const fsys::path& a, const fsys::path& b) { return a.lexically_normal() == b.lexically_normal(); }


// A project folder still resolves to itself: it exists and no part of it became a link.
std::optional<std::string> folder_checked(const std::string& path) {
  std::error_code ec;
  auto real = fsys::canonical(path, ec);
  if (ec || !same_normal_path(real, path) || !fsys::is_directory(real, ec)) return std::string(coding_folder_moved);
  return std::nullopt;
}

// The first project folder equal to the workspace is checked; with none equal, the fallback.
std::optional<std::string> workspace_folder_check(core::Core& core, const agent::Agent& agent, bool check_first) {
  auto folders = connector::dev_folders(core);
  for (const auto& f : folders) {
    if (same_normal_path(f.path, agent.workspace)) return folder_checked(f.path);
  }
  if (check_first) {
    auto first = coding_folder(core);
    if (!first) return first.error();
  }
  return std::nullopt;
}

}  // namespace

bool engine_renews_claude_sign_in(const approvals::WallVerdict& wall) {
  // Under the coding wall the program runs under its own sandbox settings, not the sandbox program.
  return wall.outcome == approvals::WallOutcome::walled && wall.mode != sandbox::WallMode::coding_wall;
}

std::optional<std::string> coding_wall_refusal(core::Core& core, const agent::Agent& agent) {
  auto verdict = approvals::coding_wall_verdict(core, agent, false);
  if (verdict.outcome == approvals::WallOutcome::refused) return nothing_started(verdict.message.value_or(std::string(approvals::kWallMessage)));
  return std::nullopt;
}

std::optional<std::string> dev_folder_refusal(core::Core& core, const agent::Agent& agent) {
  if (auto gone = gone_workspace_refusal(agent, core.data_dir)) return gone;
  if (auto moved = moved_root_refusal(agent, approvals::walled_in_its_folders(core, agent))) return moved;
  auto kind = core.with_db([&](sqlite::Database& db) { return connector_agent_class(db, agent.id); });
  if (kind == sandbox::AgentClass::Local) return std::nullopt;
  const bool coding = kind == sandbox::AgentClass::ConnectorCoding;
  if (coding) {
    if (auto wall = coding_wall_refusal(core, agent)) return wall;
  }
  if (agent.workspace.empty()) return nothing_started(folder_gone_refusal);
  if (auto refused = workspace_folder_check(core, agent, coding)) return nothing_started(*refused);
  return std::nullopt;
}

void prepare_agent_workspace(core::Core& core, const agent::Agent& agent) {
  if (agent.workspace.empty() || !agent::is_inside_folder(agent.workspace, core.data_dir / "workspaces")) return;
  bool coding = core.with_db([&](sqlite::Database& db) { return is_connector_agent_of_kind(db, agent.id, "coding"); });
  if (!coding) return;
  auto program = rt::find_program_outside_runs("git", core.child_path.snapshot());
  if (!program) return;
  std::error_code ec;
  if (fsys::symlink_status(fsys::path(agent.workspace) / ".git", ec).type() != fsys::file_type::not_found && !ec) return;
  auto git = [&](const std::vector<std::string>& args) { return run_git(core, *program, args).value_or(process::Output{}); };
  auto init = git({"init", "-q", agent.workspace});
  if (!init.status.success()) return;
  const std::string config = (fsys::path(agent.workspace) / ".git" / "config").string();
  const std::pair<std::string_view, std::string_view> identity[] = {{"user.name", workspace_git_name},
                                                                    {"user.email", workspace_git_email}};
  for (const auto& [key, value] : identity) {
    auto global = git({"config", "--global", "--get", std::string(key)});
    if (global.status.success() && !text::trim(global.out).empty()) continue;
    (void)git({"config", "--file", config, std::string(key), std::string(value)});
  }
}

void record_active_run(core::Core& core, const agent::Agent& agent, const std::optional<std::string>& provider_model) {
  // The reads and the update in one transaction: one take of the locks instead of one per
  // statement. The event goes out after the commit.
  auto changed = core.with_db([&](sqlite::Database& conn) {
    return sqlite::in_one_commit(conn, [&](sqlite::Database& db) -> std::optional<agent::Agent> {
      auto spec = run::resolve_provider(db, agent.provider);
      agent::ActiveRun run;
      run.provider = agent.provider;
      run.model = agent.model ? agent.model : provider_model;
      if (spec && !std::holds_alternative<providers::EndpointProvider>(*spec)) {
        run.effort = resolve_turn_options(db, agent).effort;
      }
      const int64_t window = run::context_window_for(db, agent.provider, agent.model);
      auto st = db.prepare(std::string(
                               "UPDATE agents SET context_window = CASE WHEN ?3 > 0 AND active_run IS NOT NULL AND "
                               "(json_extract(active_run, '$.provider') IS NOT ?4 OR "
                               "json_extract(active_run, '$.model') IS NOT ?5) THEN ?3 ELSE context_window END, "
                               "active_run = ?2 WHERE id = ?1 RETURNING ") +
                           std::string(agent::AGENT_COLUMNS));
      if (!st) return std::nullopt;
      auto row =
          agent::query_agent_row(*st, agent.id, agent::write_active_run(run), window, agent.provider, agent.model);
      if (!row) return std::nullopt;
      return std::move(*row);
    });
  });
  if (changed) core::emit_agent_event(core, *changed);
}

std::optional<agent::Agent> computer_task_variant(core::Core& core, const agent::Agent& agent, int64_t task_id) {
  if (!core.with_db([&](sqlite::Database& db) { return is_connector_agent(db, agent.id); })) return std::nullopt;
  bool enabled = false;
  uint32_t steps = 1;
  // A run the service granted computer use gets the tools even when this Mac cannot act now
  // (no consent, a permission missing): each call then answers why, which the service passes on
  // to its user, where a missing tool would only read as "unknown tool".
  if (auto limits = computer::service_run_computer_limits(core, task_id)) {
    enabled = true;
    steps = limits->second;
  }
  if (!enabled && !agent.computer.enabled) return std::nullopt;
  agent::Agent copy = agent;
  copy.computer = computer::granted_run_computer_settings(enabled, steps);
  return copy;
}

agent::Agent lean_agent_copy(const agent::Agent& agent) {
  agent::Agent copy = agent;
  copy.session_id.reset();
  copy.persona.reset();
  copy.collab = false;
  copy.plan_first = false;
  copy.savers.cheap_subagents = false;
  return copy;
}

TurnOptions resolve_turn_options(sqlite::Database& db, const agent::Agent& agent) {
  TurnOptions out;
  auto models = run::list_models_for_provider(db, agent.provider);
  auto entry = run::find_model_option(models, agent.model);
  if (agent.effort) {
    if (!entry) {
      out.effort = agent.effort;
    } else if (!entry->efforts.empty()) {
      bool listed = std::find(entry->efforts.begin(), entry->efforts.end(), *agent.effort) != entry->efforts.end();
      out.effort = listed ? agent.effort : entry->default_effort;
    } else {
      out.effort = entry->default_effort;
    }
    if (agent.provider == "claude" && out.effort &&
        std::find(std::begin(claude_efforts), std::end(claude_efforts), *out.effort) == std::end(claude_efforts)) {
      out.effort.reset();
    }
  }
  if (agent.provider == "codex" && agent.fast_mode && entry && entry->fast_tier) out.service_tier = entry->fast_tier;
  for (const auto& dir : agent.extra_dirs) {
    std::error_code ec;
    if (fsys::is_directory(dir, ec)) out.extra_dirs.push_back(dir);
  }
  return out;
}

std::string raise_effort_for_plan(const std::optional<std::string>& effort) {
  if (effort) {
    auto at = ladder_index(*effort);
    if (at && *at > 4) return *effort;
  }
  return "high";
}

std::optional<std::string> choose_task_effort(const agent::Agent& agent, const std::optional<std::string>& task_effort,
                                              bool exact) {
  if (task_effort && exact) return task_effort;
  auto a = remembered_effort(agent.engine_choice, agent.provider);
  auto b = remembered_effort(agent.engine_choice, "claude");
  if (!a) return task_effort;
  if (!task_effort || !b) return a;
  std::string mapped = *b == "max" || *b == "xhigh" ? "high" : *b == "minimal" ? "low" : *b;
  return mapped == *task_effort ? a : task_effort;
}

std::optional<std::string> voice_effort(const std::optional<std::string>& effort, bool lean,
                                        std::string_view assistant_effort) {
  if (lean) {
    std::string parsed = text::ascii_lower(text::trim(assistant_effort));
    if (parsed == "low" || parsed == "medium" || parsed == "high") return parsed;
    return "low";
  }
  if (effort && (*effort == "max" || *effort == "xhigh")) return "high";
  return effort;
}

Attendance turn_attendance(core::Core& core, const run::Task& task, const TurnInput& input, bool lean) {
  if (lean || task.source == "voice") return Attendance::spoken;
  if (task.routine_id || input.unattended) return Attendance::unattended;
  if (task.thread_id) {
    auto workflow = core.with_db([&](sqlite::Database& db) {
      return db.query_value<int64_t>(
          "SELECT EXISTS(SELECT 1 FROM threads WHERE id = ?1 AND workflow_run_id IS NOT NULL)", *task.thread_id);
    });
    if (workflow && workflow->value_or(0) != 0) return Attendance::unattended;
  }
  return Attendance::attended;
}

bool voice_lean_run(core::Core& core, std::string_view provider, const run::Task& task) {
  // What the task says first: most turns are not spoken, and the rest reads the database.
  if (task.source != "voice" || provider != "claude") return false;
  auto spec = run::get_provider_spec(core, provider);
  auto* cli = spec ? std::get_if<providers::CliProvider>(&*spec) : nullptr;
  if (!cli || cli->kind != providers::CliKind::claude) return false;
  auto settings = core::load_settings(core);
  return settings && settings->assistant_lean;
}

bool no_secrets_run(core::Core& core, const run::Task& task) {
  auto flag = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT no_secrets FROM tasks WHERE id = ?1", task.id);
  });
  if (flag && flag->value_or(0) != 0) return true;
  return task.prompt.starts_with("Support ticket opened");
}

}  // namespace pellakin::turn

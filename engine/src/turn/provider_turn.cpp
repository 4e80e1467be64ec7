#include "engine/src/turn/provider_turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <variant>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/folder_rules.hpp"
#include "engine/src/chat/context_settings.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/turn/launch/launch.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/run/provider_lookup.hpp"
#include "engine/src/run/system_prompt.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/turn/claude/claude_credentials.hpp"
#include "engine/src/turn/cli_turn.hpp"
#include "engine/src/turn/endpoint/endpoint_turn.hpp"
#include "engine/src/turn/claude/hook_settings.hpp"
#include "engine/src/turn/launch/integration_session.hpp"
#include "engine/src/turn/launch/run_mcp_config.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"
#include "engine/src/computer/service_confirmation.hpp"
#include "engine/src/core/run_registries.hpp"
#include "engine/src/turn/turn_prep.hpp"
#include "engine/src/turn/voice_preface.hpp"
#include "engine/src/workspace/repo_map_turn.hpp"

namespace pellakin::turn {
namespace {

// Set once at start, before any run; read at every agent-protocol turn.
std::mutex acp_runner_mutex;
std::shared_ptr<const AcpTurnRunner> acp_runner;

std::shared_ptr<const AcpTurnRunner> installed_acp_runner() {
  std::lock_guard lock(acp_runner_mutex);
  return acp_runner;
}

void note(core::Core& core, const run::Task& task, std::string_view text) {
  chat::post_agent_message(core, task.agent_id, task.thread_id, "system", text);
}

// The run's MCP files and bridge token go when the turn ends, whichever way it ends.
struct McpCleanup {
  core::Core& core;
  std::optional<RunMcpConfig>& config;
  ~McpCleanup() {
    if (!config) return;
    if (config->mcp_temp_file) {
      std::error_code ec;
      std::filesystem::remove(*config->mcp_temp_file, ec);
    }
    if (config->bridge_token) forget_bridge_token(core, *config->bridge_token);
  }
};

// Steps 9 to 21 for the built-in programs.
rt::Task<std::string> cli_provider_turn(const core::CorePtr& core, providers::CliKind kind,
                                        const agent::Agent& loaded, const run::Task& task, const TurnInput& input,
                                        CancelSignal& stop, bool no_secrets, IntegrationSession& session) {
  const bool codex = kind == providers::CliKind::codex;
  auto settings = core::load_settings(*core);
  if (!settings) {
    note(*core, task, settings.error());
    co_return std::string(turn_failed);
  }
  // A service run works the screen as its grant says, and never beside a program kept for the chat.
  const auto variant = computer_task_variant(*core, loaded, task.id);
  const agent::Agent& granted = variant ? *variant : loaded;
  if (variant && variant->computer.enabled) {
    const core::WarmProcessKey chat(granted.id, task.thread_id);
    core::stop_warm_processes(*core->warm_processes, [&](const core::WarmProcessKey& key) { return key == chat; });
  }
  const bool lean = settings->assistant_lean && task.source == "voice" && granted.provider == "claude";
  const agent::Agent agent = lean ? lean_agent_copy(granted) : granted;
  // A lean spoken request carries its recent exchanges and the screen in front of it.
  TurnInput content = input;
  if (auto prefaced = apply_preface(voice_preface(lean, *core, agent, task), input)) content = std::move(*prefaced);

  // Turn options and the effort adjustments.
  auto resolve = [&](const agent::Agent& a) {
    return core->with_db([&](sqlite::Database& db) { return resolve_turn_options(db, a); });
  };
  TurnOptions options = resolve(agent);
  auto with_effort = [&](std::optional<std::string> effort) {
    agent::Agent copy = agent;
    copy.effort = std::move(effort);
    options = resolve(copy);
  };
  const bool plan_mode = pipeline::thread_interaction_is_plan(*core, task.thread_id);
  if (plan_mode) with_effort(raise_effort_for_plan(options.effort));
  auto chosen = core::task_effort(core->task_effort_overrides, task.id);
  std::optional<std::string> per_task = chosen ? std::optional<std::string>(chosen->level) : std::nullopt;
  const bool exact = chosen && chosen->exact;
  if (plan_mode) {
    if (per_task) with_effort(per_task);
  } else if (auto derived = choose_task_effort(agent, per_task, exact)) {
    with_effort(derived);
  }
  if ((task.prompt == "/compact" || task.source == "warm_ping") &&
      !(agent.coding.enabled && agent.coding.warm_process)) {
    with_effort(std::string("low"));
  }
  if (task.source == "voice") with_effort(voice_effort(options.effort, lean, settings->assistant_effort));

  TurnRequest request;
  request.effort = options.effort;
  request.service_tier = options.service_tier;
  request.extra_dirs = options.extra_dirs;
  const auto attendance = turn_attendance(*core, task, content, lean);
  if (!codex && attendance == Attendance::unattended && !task.goal_id) request.max_turns = 200;
  if (!codex && !lean && variant && variant->computer.enabled) request.computer_agent = computer::task_computer_texts(*core, task.id);

  for (const auto& dir : agent.extra_dirs) {
    // A socket the agent reaches is no folder for the program to work in.
    if (std::find(options.extra_dirs.begin(), options.extra_dirs.end(), dir) == options.extra_dirs.end() &&
        !agent::is_socket_file(dir)) {
      note(*core, task, fmt::format("Added folder not found, skipped: {}", dir));
    }
  }

  EngineEntryInput entry_input;
  entry_input.task = task.id;
  entry_input.channel = input.channel;
  // Asked once: each call registers a bridge token, and only the kept entry's token is forgotten.
  auto entry = engine_mcp_server_entry(*core, agent, entry_input);
  if (agent.access == "ask" && !entry) {
    note(*core, task, "Ask-first needs the local Pellakin socket, which is unavailable");
    co_return std::string(turn_failed);
  }
  auto configured = finish_run_mcp_config(*core, mcp_servers_config(*core, agent, entry, task.id, run_mcp_token_of(*core, task.id)), lean, entry);
  std::optional<RunMcpConfig> mcp;
  McpCleanup cleanup{*core, mcp};
  if (!configured) {
    if (entry) forget_bridge_token(*core, entry->token);
    note(*core, task, configured.error());
    co_return std::string(turn_failed);
  }
  mcp = std::move(*configured);
  for (const auto& left_out : mcp->notices) note(*core, task, left_out);
  if (!lean && !codex) mcp->settings_path = write_hook_settings(*core, codex);
  if (entry) allow_followup_tools(*mcp);
  if (entry && task.goal_id) allow_goal_tools(*mcp);

  // The repository map comes with the coding pieces; the hold check of the agent is the run's,
  // made before the turn.
  std::string map_folder = agent.workspace;
  auto map_run = workspace::repo_map_for_turn(std::move(map_folder), agent.coding.enabled && agent.coding.repo_map);
  const auto repo_map = co_await std::move(map_run);
  const auto wall = approvals::coding_wall_verdict(*core, agent, false);
  // A walled claude run cannot renew its own sign-in: the engine renews it before the start and
  // keeps checking while the turn lasts.
  std::optional<ClaudeRefreshLoop> sign_in_loop;
  if (!codex && engine_renews_claude_sign_in(wall)) {
    ClaudeSignIn how = claude_sign_in(core->claude_program, core->child_path.snapshot());
    (void)co_await refresh_claude_credentials(how, claude_check_threshold_ms);
    sign_in_loop.emplace(std::move(how));
  }
  // The engine's stops drop the signal's sender; a value stops the run as well.
  if (stop.ready()) co_return std::string(turn_cancelled);

  CliTurnPlan plan;
  plan.launch.is_codex = codex;
  plan.launch.agent = &agent;
  plan.launch.input = content;
  plan.launch.telemetry_off = settings->telemetry_off;
  plan.launch.mcp = &*mcp;
  plan.launch.turn = request;
  plan.launch.voice = lean;
  plan.launch.agent_system_prompt = run::agent_system_prompt(*core, agent, *settings, approvals::within_agent_reach(*core, agent));
  plan.launch.verdict = sandbox_verdict(wall);
  plan.launch.runner = core::runner_mode(*core);
  plan.launch.compact_in_run = chat::context_settings(*core).compact_in_run;
  plan.launch.repo_map = repo_map.has_value();
  plan.task = &task;
  plan.lean = lean;
  plan.no_secrets = no_secrets;
  plan.cache_ttl_setting = settings->cache_ttl;
  plan.env_pairs = session.env;
  plan.bridge_token = &mcp->bridge_token;  // a program kept alive takes it over
  co_return co_await cli_turn(core, plan, stop);
}

}  // namespace

rt::Task<std::string> provider_turn(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                                    const TurnInput& input, CancelSignal& stop) {
  const bool no_secrets = no_secrets_run(*core, task);
  std::optional<agent::Agent> stripped;
  if (no_secrets) {
    stripped = agent;
    stripped->vault_names.clear();
  }
  auto session = co_await integration_session(core, stripped ? *stripped : agent);
  if (!session) {
    note(*core, task, session.error());
    co_return std::string(turn_failed);
  }
  for (const auto& warning : session->warnings) note(*core, task, warning);

  if (auto refused = coding_wall_refusal(*core, agent)) {
    note(*core, task, *refused);
    co_return std::string(turn_failed);
  }
  if (auto refused = dev_folder_refusal(*core, agent)) {
    note(*core, task, *refused);
    co_return std::string(turn_failed);
  }
  prepare_agent_workspace(*core, agent);

  auto spec = run::get_provider_spec(*core, agent.provider);
  std::optional<std::string> provider_model;
  if (spec) {
    if (auto* acp = std::get_if<providers::AcpProvider>(&*spec)) provider_model = acp->model;
    if (auto* endpoint = std::get_if<providers::EndpointProvider>(&*spec)) provider_model = endpoint->model;
  }
  record_active_run(*core, agent, provider_model);

  if (!spec) {
    note(*core, task, "Unknown provider");
    co_return std::string(turn_failed);
  }
  if (auto* endpoint = std::get_if<providers::EndpointProvider>(&*spec)) {
    EndpointTurnInput endpoint_input;
    endpoint_input.message = input.prompt;
    endpoint_input.no_update = input.no_update;
    co_return co_await endpoint_turn(core, *endpoint, agent, task, endpoint_input, stop);
  }
  if (auto* acp = std::get_if<providers::AcpProvider>(&*spec)) {
    const auto runner = installed_acp_runner();
    if (!runner) {
      note(*core, task, "ACP agents are not available yet");
      co_return std::string(turn_failed);
    }
    co_return co_await (*runner)(core, *acp, agent, task, session->env, input, stop);
  }
  const auto kind = std::get<providers::CliProvider>(*spec).kind;
  co_return co_await cli_provider_turn(core, kind, agent, task, input, stop, no_secrets, *session);
}

void set_acp_turn_runner(AcpTurnRunner runner) {
  auto installed = runner ? std::make_shared<const AcpTurnRunner>(std::move(runner)) : nullptr;
  std::lock_guard lock(acp_runner_mutex);
  acp_runner = std::move(installed);
}

rt::Task<std::string> run_provider_turn(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                                        const TurnInput& input, CancelSignal& stop) {
  std::string word = co_await provider_turn(core, agent, task, input, stop);
  // Steering texts that never reached the program wait for the task's next turn.
  run::add_pending_inputs(*core, task.id, take_steer_channel(*core, steer_key(agent.id, task.id)));
  co_return word;
}

void note_session_expired(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id) {
  if (thread_id) {
    core.with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE threads SET session_id = NULL WHERE id = ?1", *thread_id);
    });
  } else {
    std::optional<agent::Agent> changed = core.with_db([&](sqlite::Database& db) -> std::optional<agent::Agent> {
      auto st = db.prepare(std::string("UPDATE agents SET session_id = NULL, context_tokens = 0 WHERE id = ?1 RETURNING ") +
                           std::string(agent::AGENT_COLUMNS));
      if (!st) return std::nullopt;
      auto row = agent::query_agent_row(*st, agent_id);
      if (!row) return std::nullopt;
      return std::move(*row);
    });
    if (changed) core::emit_agent_event(core, *changed);
  }
  chat::post_agent_message(core, agent_id, thread_id, "system", "Session expired, started a new one");
}

}  // namespace pellakin::turn

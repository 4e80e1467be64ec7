#include "engine/src/acp/acp_turn.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/process/lookup.hpp"
#include "base/rt/search_path.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/acp/acp_messages.hpp"
#include "engine/src/acp/acp_session.hpp"
#include "engine/src/acp/acp_usage.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/mcp/outside_calls.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/run/system_prompt.hpp"
#include "engine/src/acp/acp_walled_files.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/start_refusal.hpp"
#include "engine/src/turn/launch/launch.hpp"
#include "engine/src/turn/launch/mcp_session.hpp"
#include "engine/src/turn/refusals_told.hpp"
#include "engine/src/turn/stream/end_texts.hpp"
#include "engine/src/turn/turn_reply.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::acp {
namespace {

std::optional<int> raw_wait_status(const std::optional<process::ExitStatus>& status) {
  if (!status) return std::nullopt;
  if (status->signal != 0) return status->signal & 0x7f;
  return (status->code & 0xff) << 8;
}

}  // namespace

std::string acp_failure_note(std::string_view label, const AcpError& error,
                             const std::optional<std::string>& stderr_text, const std::optional<int>& wait_status) {
  switch (error.kind) {
    case AcpError::Kind::Agent:
      if (error.code == -32000) {
        std::string message = error.message;
        while (!message.empty() && message.back() == '.') message.pop_back();
        return fmt::format("{} sign-in problem: {}.\nSign in with its CLI, then send the message again.", label,
                           message);
      }
      return fmt::format("{}: {}", label, error.message);
    case AcpError::Kind::Refused:
      return fmt::format("{}: {}", label, error.message);
    case AcpError::Kind::TimedOut: {
      auto note = fmt::format("{} did not answer {} in time. It may be waiting for a sign-in in its own CLI.", label,
                              error.message);
      if (stderr_text) note = fmt::format("{}\n{}", note, *stderr_text);
      return note;
    }
    case AcpError::Kind::Closed:
    case AcpError::Kind::Cancelled:
      break;
  }
  if (stderr_text) return fmt::format("{}: {}", label, *stderr_text);
  return turn::exit_message(label, wait_status);
}

namespace {

rt::Task<std::string> run_acp_turn(const core::CorePtr& core, const providers::AcpProvider& provider,
                                   const agent::Agent& agent, const run::Task& task, const EnvPairs& extra_env,
                                   const turn::TurnInput& input, turn::CancelSignal& stop, turn::TurnReply& reply) {

  auto settings = core::load_settings(*core);
  if (!settings) {
    turn::post_turn_note(reply, settings.error());
    co_return "failed";
  }
  std::string path_value = core->child_path.snapshot();
  if (path_value.empty()) path_value = rt::discover_login_path();
  auto program = core::find_user_program(provider.command, path_value);
  if (!program) {
    turn::post_turn_note(reply, fmt::format("{} is not installed: {} was not found on the PATH", provider.label,
                                            provider.command));
    co_return "failed";
  }
  // The user's MCP servers that the session gives the program: it starts them inside its walls.
  std::vector<mcp::McpServer> servers;
  if (auto listed = core->with_db([&](sqlite::Database& db) { return mcp::load_agent_mcp_servers_locked(db, agent.id); }))
    servers = std::move(*listed);
  std::vector<std::string> server_programs;
  if (agent.access == "ask") {
    server_programs = turn::acp_mcp_server_programs(servers, agent.access, path_value);
    // Its HTTP servers' bridge speaks on the engine's socket, which the walls show only once it listens.
    if (std::ranges::any_of(servers, mcp::served_through_engine)) core->start_ipc_server(core);
  }
  auto sandboxed = acp_walls(*core, agent, server_programs);
  if (sandboxed.refusal) {
    turn::post_turn_note(reply, fmt::format("{} cannot run with access \"{}\" here: that access needs the sandbox, "
                                            "which is unavailable ({}). Nothing was started.",
                                            provider.label, agent.access, *sandboxed.refusal));
    co_return "failed";
  }

  // A script the program is given (`node /opt/agent/agent.mjs`) is shown to the run as the
  // program is, wherever it lies.
  std::vector<std::string> scripts;
  for (const auto& a : provider.args) {
    if (a.starts_with("/")) scripts.push_back(a);
  }
  scripts.insert(scripts.end(), server_programs.begin(), server_programs.end());
  process::Command cmd = sandboxed.profile
                             ? sandbox::sandbox_command(sandboxed.program, *program, *sandboxed.profile, scripts,
                                                        turn::refusal_journal_of(*core, agent, std::nullopt))
                             : process::Command(*program);
  rt::scrub_child_env(cmd);
  cmd.args(provider.args);
  cmd.cwd(agent.workspace);
  cmd.env("PATH", rt::install_bin_first(*program, path_value));
  cmd.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  cmd.new_process_group(true).die_with_parent();
  if (settings->telemetry_off) rt::set_no_telemetry_env(cmd);
  for (const auto& [name, value] : provider.env) cmd.env(name, value);
  for (const auto& [name, value] : extra_env) cmd.env(name, value);

  auto spawned = cmd.spawn();
  if (!spawned) {
    turn::post_turn_note(reply, fmt::format("failed to start {}: {}", provider.label, spawned.error()));
    co_return "failed";
  }
  process::Child child = std::move(*spawned);
  run::ChildProcessGuard guard;
  if (child.pid() > 0) {
    guard = run::register_agent_program(*core, agent.id, task.thread_id, task.id, child.pid());
  }
  if (!child.stdin_pipe() || !child.stdout_pipe() || !child.stderr_pipe()) {
    turn::post_turn_note(reply, fmt::format("failed to start {}", provider.label));
    co_return "failed";
  }

  StderrCollector collector;
  collector.start(std::move(child.stderr_pipe()));
  auto preamble = run::agent_system_prompt(*core, agent, *settings, approvals::within_agent_reach(*core, agent));
  auto started = Clock::now();
  AcpClient client(core, agent, task, provider, child, reply);
  client.mcp_servers = std::move(servers);
  client.walled = sandboxed.profile.has_value();
  struct BridgeEnd {
    core::Core& core;
    const std::optional<turn::OutsideBridge>& bridge;
    ~BridgeEnd() {
      if (bridge) turn::forget_bridge_token(core, bridge->token);
    }
  } bridge_end{*core, client.outside_bridge};
  std::optional<pid_t> pid = child.pid() > 0 ? std::optional<pid_t>(child.pid()) : std::nullopt;

  auto outcome = co_await acp_session_setup(client, preamble, input, &stop);

  if (outcome) {
    acp_read_prompt_usage(client.usage, *outcome);
    acp_flush_tool_note(client);
    turn::flush_turn_reply(reply);
    std::optional<std::string> reason;
    if (outcome->is_object()) {
      auto r = outcome->find("stopReason");
      if (r != outcome->end() && r->is_string()) reason = r->get<std::string>();
    }
    if (!client.visible_text_seen && client.seen_tool_calls.empty() && reason == "end_turn") {
      turn::post_turn_note(reply, fmt::format("{} ended its turn without a reply", provider.label));
    }
    acp_record_usage(client, started, true);
    std::string status = "done";
    if (reason && *reason == "cancelled") {
      status = "cancelled";
    } else if (reason && *reason != "end_turn") {
      turn::post_turn_note(reply, fmt::format("{} stopped: {}", provider.label, *reason));
      status = "failed";
    }
    collector.stop();
    auto groups = co_await acp_process_groups(pid);
    client.close_stdin();
    co_await acp_wait_exit(client, std::chrono::seconds(1));
    kill_process_groups(groups);
    co_return status;
  }

  const AcpError& error = outcome.error();
  if (error.kind == AcpError::Kind::Cancelled) {
    auto groups = co_await acp_process_groups(pid);
    client.cancelling = true;
    if (client.session_id) {
      Json params = Json::object();
      params["sessionId"] = *client.session_id;
      Json note = Json::object();
      note["jsonrpc"] = "2.0";
      note["method"] = "session/cancel";
      note["params"] = std::move(params);
      if (co_await acp_send_line(client, note)) {
        auto late = co_await acp_message_loop(client, client.next_request_id - 1, std::chrono::seconds(1), "cancel",
                                              nullptr);
        if (late) acp_read_prompt_usage(client.usage, *late);
      }
    }
    acp_flush_tool_note(client);
    turn::flush_turn_reply(reply);
    acp_record_usage(client, started, false);
    auto more = co_await acp_process_groups(pid);
    for (pid_t g : more) {
      if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    }
    kill_process_groups(groups);
    collector.stop();
    co_return "cancelled";
  }

  acp_flush_tool_note(client);
  turn::flush_turn_reply(reply);
  acp_record_usage(client, started, false);
  auto groups = co_await acp_process_groups(pid);
  std::optional<std::string> stderr_text;
  if (error.kind == AcpError::Kind::TimedOut || error.kind == AcpError::Kind::Closed) {
    stderr_text = co_await acp_close_child(client, collector);
    if (error.kind == AcpError::Kind::Closed && !stderr_text && !client.exit_status) {
      co_await acp_wait_exit(client, std::chrono::hours(24));
    }
  }
  std::optional<std::string> refused;
  if (sandboxed.profile && stderr_text && client.exit_status && client.exit_status->signal == 0)
    refused = sandbox::run_start_refusal(client.exit_status->code, *stderr_text);
  std::string note = refused ? *refused
                             : acp_failure_note(provider.label, error, stderr_text, raw_wait_status(client.exit_status));
  kill_process_groups(groups);
  collector.stop();
  turn::post_turn_note(reply, note);
  co_return "failed";
}

}  // namespace

rt::Task<std::string> acp_turn(const core::CorePtr& core, const providers::AcpProvider& provider,
                               const agent::Agent& agent, const run::Task& task, const EnvPairs& extra_env,
                               const turn::TurnInput& input, turn::CancelSignal& stop) {
  auto known = std::make_shared<const std::vector<std::string>>(turn::provider_secret_values(provider.env));
  // The provider's own values stay out of every log and note for as long as the engine runs.
  for (const auto& value : *known) rt::register_secrets(value);
  turn::TurnReply reply(*core, task, known, input.no_update);
  std::string outcome = co_await run_acp_turn(core, provider, agent, task, extra_env, input, stop, reply);
  // The answer is stored before the turn is told over, however long the database refuses it.
  co_await turn::store_unsaved_messages(*core, task, reply.unsaved());
  // What the walls refused the program is said once its turn is over, as for every turn.
  co_await turn::tell_refusals_after(core, agent, task.thread_id, std::nullopt);
  co_return outcome;
}

}  // namespace pellakin::acp

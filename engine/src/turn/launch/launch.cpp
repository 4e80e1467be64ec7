#include "engine/src/turn/launch/launch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <variant>
#include <cstdlib>

#include "base/process/lookup.hpp"
#include "base/process/program_text.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/sandbox/nested_git_search.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/turn/launch/agent_env.hpp"
#include "engine/src/turn/launch/agent_programs.hpp"
#include "engine/src/turn/launch/git_walls.hpp"
#include "engine/src/turn/launch/hidden_from_runs.hpp"
#include "engine/src/turn/launch/peer_ports.hpp"
#include "engine/src/turn/claude/claude_args.hpp"
#include "engine/src/turn/codex/codex_args.hpp"
#include "engine/src/turn/stream/plan_window_store.hpp"
#include "engine/src/turn/launch/connector_lookup.hpp"
#include "engine/src/turn/claude/connector_settings.hpp"
#include "engine/src/turn/prompt_notes.hpp"
#include "engine/src/turn/refusals_told.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::turn {
namespace {

// What a newcomer without the agent program installed reads in the chat.
std::string missing_program_note(bool is_codex, const std::string& configured) {
  const bool named = configured.find('/') != std::string::npos;
  return fmt::format(
      "failed to start {}: {}: program not found{}. Install {} as this user, or start the engine with {} naming its "
      "program, then send the message again.",
      is_codex ? "codex" : "claude", configured, named ? "" : " on the engine's search path",
      is_codex ? "Codex" : "Claude Code", is_codex ? "PELLAKIN_CODEX_BIN" : "PELLAKIN_CLAUDE_BIN");
}


// After the refusal of a local coding agent's turn whose walls cannot be made on this computer (a
// kernel that refuses the namespaces, a missing sandbox program): the owner's two ways on.
constexpr std::string_view sandbox_unavailable_next_step =
    ". This agent's runs are sandboxed and the sandbox cannot start on this computer: mend the reason above, or "
    "switch the agent's coding setting sandbox off to run it without one, then send the message again.";

void append(std::optional<std::string>& prompt, std::string_view text) {
  if (prompt) {
    *prompt += "\n\n";
    *prompt += text;
  } else {
    prompt = std::string(text);
  }
}

// Voice turns run with no setting sources, no built-in tools and no session kept.
void voice_pass(std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--exclude-dynamic-system-prompt-sections") continue;
    if (args[i] == "--setting-sources" || args[i] == "--tools") {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  auto at = std::find(out.begin(), out.end(), "--include-partial-messages");
  if (at != out.end()) ++at;
  out.insert(at, {"--setting-sources", "", "--strict-mcp-config", "--tools", "", "--disable-slash-commands",
                  "--no-session-persistence"});
  args = std::move(out);
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) : std::string("/var/empty");
}

std::string connector_settings_text(core::Core& core, const agent::Agent& agent, const LaunchInput& in,
                                    sandbox::AgentClass agent_class) {
  ConnectorSettingsInput s;
  s.mode = in.verdict.mode;
  s.data = sandbox::canonicalize_lenient(core.data_dir.string());
  s.workspace = sandbox::canonicalize_lenient(agent.workspace);
  if (const char* cc = std::getenv("CLAUDE_CONFIG_DIR"); cc && *cc) s.claude_config = sandbox::canonicalize_lenient(cc);
  const bool coding_agent = agent_class == sandbox::AgentClass::ConnectorCoding;
  s.domains = run_network_hosts(core, s.mode, agent_class);
  if (s.domains) {
    s.hidden = hidden_in_home(core);
    s.held = held_in_home(core);
  }
  s.block_reads_off = coding_agent;
  if (sandbox::opens_computer(s.mode)) {
    std::vector<std::string> roots{s.workspace};
    for (const auto& d : agent.extra_dirs) roots.push_back(sandbox::canonicalize_lenient(d));
    s.app_denials = app_denials_for(home_folder(), roots);
  }
  return json::write_sorted(merge_hook_settings(connector_claude_settings(s), in.mcp->settings_path));
}

}  // namespace

sandbox::SandboxAgent sandbox_agent(core::Core& core, const agent::Agent& a, std::optional<std::string>* git_notice) {
  auto walls = git_walls(core, a, git_notice != nullptr);
  if (git_notice) *git_notice = std::move(walls.notice);
  sandbox::SandboxAgent out = approvals::wall_facts(core, a);
  out.workspace = a.workspace;
  out.extra_dirs = a.extra_dirs;
  out.browser_profile = a.browser_profile;
  out.recorded_git = std::move(walls.folders);
  // Every other agent's folders, so that a run whose folders hold one cannot swap it for a link.
  auto others = core.with_db([&](sqlite::Database& db) { return agent::list_agent_folder_rows(db); });
  if (others) {
    for (const auto& other : *others) {
      if (other.id == a.id) continue;
      if (!other.workspace.empty()) out.other_agents_folders.push_back(other.workspace);
      out.other_agents_folders.insert(out.other_agents_folders.end(), other.extra_dirs.begin(), other.extra_dirs.end());
    }
  }
  return out;
}

sandbox::WallVerdict sandbox_verdict(const approvals::WallVerdict& v) {
  sandbox::WallVerdict out;
  out.outcome = v.outcome;
  out.mode = v.mode;
  out.message = v.message.value_or("");
  return out;
}

sandbox::SandboxEnv step_env(core::Core& core) {
  auto env = sandbox::SandboxEnv::from_process(core.data_dir.string());
  env.login_path = core.child_path.snapshot();
  env.agent_programs = agent_programs(core);
  env.peer_ports = peer_ports(core);
  return env;
}

sandbox::StepWriter step_writer(core::Core& core, const agent::Agent& agent) {
  auto agent_class = core.with_db([&](sqlite::Database& db) { return connector_agent_class(db, agent.id); });
  auto verdict = sandbox_verdict(approvals::coding_wall_verdict(core, agent, false));
  return sandbox::StepWriter{sandbox_agent(core, agent), agent_class, std::move(verdict)};
}

sandbox::CheckSandbox script_sandbox(core::Core& core, const agent::Agent& agent, const std::string& folder) {
  auto writer = step_writer(core, agent);
  return sandbox::prepare_check_sandbox(step_env(core), writer.agent, writer.agent_class, writer.verdict, folder);
}

bool script_walled(core::Core& core, const agent::Agent& agent) { return approvals::steps_walled(core, agent); }

Result<std::optional<process::Command>> script_confinement(core::Core& core, const agent::Agent& agent,
                                                           const std::string& folder) {
  auto placement = script_sandbox(core, agent, folder);
  if (auto* inside = std::get_if<sandbox::Sandboxed>(&placement)) return sandbox::sandbox_command(*inside, "/bin/sh");
  if (auto* blocked = std::get_if<sandbox::Blocked>(&placement)) return fail(sandbox::blocked_step_text(*blocked));
  return std::optional<process::Command>{};
}

std::optional<std::string> compose_system_prompt(const LaunchInput& in) {
  const agent::Agent& agent = *in.agent;
  std::optional<std::string> prompt;
  if (in.voice) {
    prompt = std::string(kVoicePrompt);
    if (agent::runs_use_computer(agent) && in.computer_prompt_piece) {
      append(prompt, kVoiceComputerNote);
      append(prompt, *in.computer_prompt_piece);
    }
  } else {
    prompt = in.agent_system_prompt;
  }
  if (in.repo_map) append(prompt, kRepoMapNote);
  if (!in.voice && in.verdict.outcome == sandbox::WallOutcome::walled && in.runner) {
    append(prompt, in.verdict.mode == sandbox::WallMode::full_computer   ? kWholeComputerNote
                   : in.verdict.mode == sandbox::WallMode::open_computer ? kHomeFolderNote
                                                                         : kWorkFolderNote);
  }
  if (!in.voice && in.mcp->service_agent && in.mcp->service_coding_agent) append(prompt, kFastWorkNote);
  return prompt;
}

namespace {

// Every argument and environment value must reach the program whole; a stored value saved
// before the limits were checked would otherwise fail in exec with a text that names nothing.
// The agent's own fields are named first, as the user knows them.
Status check_launch_texts(const agent::Agent& agent, const process::Command& command) {
  if (agent.model)
    if (auto ok = process::check_argument_text("The agent's model", *agent.model); !ok) return ok;
  if (agent.persona)
    if (auto ok = process::check_argument_text("The agent's persona", *agent.persona); !ok) return ok;
  for (const auto& arg : command.arguments())
    if (auto ok = process::check_argument_text("An argument of the agent program", arg); !ok) return ok;
  for (const auto& [name, value] : command.environment())
    if (auto ok = process::check_environment_text(fmt::format("The environment variable {}", name), name, value); !ok)
      return ok;
  return {};
}

// The MCP servers' programs and the files they are given, which the run is shown.
std::vector<std::string> shown_mcp_programs(const RunMcpConfig& mcp, const std::string& path_value) {
  std::vector<std::string> programs;
  if (mcp.mcp_file_text) programs = sandbox::mcp_document_programs(*mcp.mcp_file_text, path_value);
  else if (mcp.mcp_config) programs = sandbox::mcp_document_programs(*mcp.mcp_config, path_value);
  for (const auto& server : mcp.codex_servers) add_mcp_server_programs(server, path_value, programs);
  if (mcp.codex_bridge) programs.push_back(mcp.codex_bridge->command);
  return programs;
}

}  // namespace

Result<PreparedLaunch> launch_provider_cli(core::Core& core, const LaunchInput& in) {
  const agent::Agent& agent = *in.agent;
  const RunMcpConfig& mcp = *in.mcp;
  const auto prompt = compose_system_prompt(in);
  const std::string& configured = in.is_codex ? core.codex_program : core.claude_program;
  // Taken first: a program installed since the engine's start adds its folder to the path.
  const auto found = core::find_agent_program(core, configured);
  const std::string path_value = core.child_path.snapshot();

  if (in.verdict.outcome == sandbox::WallOutcome::refused) return failf("{} Nothing was started.", in.verdict.message);
  // Said here for every launch: inside the walls the sandbox program would only name the file.
  if (!found) return fail(missing_program_note(in.is_codex, configured));
  const std::string& program = *found;

  auto agent_class = core.with_db([&](sqlite::Database& db) { return connector_agent_class(db, agent.id); });
  auto remote = core.with_db([&](sqlite::Database& db) { return connector_remote_of_agent(db, agent.id); });

  std::optional<std::string> temp_file;
  if (mcp.mcp_temp_file) temp_file = mcp.mcp_temp_file->string();
  // A local agent's codex run is shown codex's own folder (its sign-in, its sessions) in its walls.
  std::optional<std::string> codex_folder;
  if (in.is_codex && agent_class == sandbox::AgentClass::Local)
    if (auto home = codex_home()) codex_folder = home->string();
  sandbox::LaunchSandboxInput sandbox_in{codex_folder, in.input.folder, temp_file};
  std::optional<std::string> git_notice;
  // The walls (the git records, every other agent's folders) are read only for a sandboxed launch.
  const auto walls =
      sandbox::sandbox_decision(approvals::wall_facts(core, agent), agent_class, in.verdict, sandbox::SandboxFor::turn);
  // The search for every agent program the walls keep is made only for a launch inside them.
  // What the run is shown of its MCP servers is known to the walls before they are built.
  const bool walled = walls.refused || walls.sandboxed;
  const std::vector<std::string> shown = walled ? shown_mcp_programs(mcp, path_value) : std::vector<std::string>{};
  auto walled_env = [&] {
    auto env = step_env(core);
    env.login_path = path_value;
    env.shown_programs = shown;
    if (in.sandbox_program) env.sandbox_program = *in.sandbox_program;
    return env;
  };
  auto decision = walled ? sandbox::prepare_launch_sandbox(walled_env(), sandbox_agent(core, agent, &git_notice),
                                                        agent_class, in.verdict, sandbox_in)
                      : sandbox::LaunchSandbox{sandbox::LaunchPlain{}};
  // A run outside the walls starts too (inside them, their building ended it): the search for
  // repositories its turn made before it no longer shows the tree.
  if (!std::holds_alternative<sandbox::LaunchSandboxed>(decision) && !agent.workspace.empty())
    sandbox::end_search_before_run(sandbox::canonicalize_lenient(agent.workspace));

  PreparedLaunch out{process::Command(program)};
  if (std::holds_alternative<sandbox::LaunchSandboxed>(decision)) out.git_notice = std::move(git_notice);
  if (auto* sb = std::get_if<sandbox::LaunchSandboxed>(&decision)) {
    out.command = sandbox::sandbox_command(sb->program, program, sb->profile, shown,
                                           refusal_journal_of(core, agent, in.input.folder));
    out.sandboxed = true;
    out.sandbox_notice = sandbox::sandbox_gaps_notice(core.data_dir.string(), agent.id, sandbox::sandbox_gaps(sb->program));
  } else if (auto* refused = std::get_if<sandbox::LaunchRefused>(&decision)) {
    return fail(refused->message);
  } else if (auto* off = std::get_if<sandbox::LaunchSandboxUnavailable>(&decision)) {
    if (!in.unsandboxed_ok) return fail(off->refusal + std::string(sandbox_unavailable_next_step));
    out.sandbox_notice = sandbox::sandbox_off_notice(core.data_dir.string(), agent.id, off->failure);
  }
  process::Command& command = out.command;
  // An agent program is useless without the engine and must not work on beside its next start.
  command.die_with_parent();

  rt::scrub_child_env(command);

  const bool machine_access = walls.broad;
  const bool whole_computer = walls.whole_computer;
  const bool claude_writer = agent::claude_can_write(agent);
  const bool computer_tools = agent::runs_use_computer(agent);

  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> secret_env;
  ClaudeArgsInput claude_in;
  if (in.is_codex) {
    // Inside a local agent's walls codex's own sandbox stands down: they hold what it would. A
    // service's agent keeps it, its network rule among what it holds.
    const bool local_walls = out.sandboxed && agent_class == sandbox::AgentClass::Local;
    auto codex = codex_cli_args(agent, in.turn, in.input.prompt, prompt, mcp.codex_servers, local_walls, mcp.codex_bridge);
    args = std::move(codex.args);
    secret_env = std::move(codex.secret_env);
  } else {
    claude_in.system_prompt = prompt;
    claude_in.mcp_config = mcp.mcp_config;
    claude_in.mcp_document = mcp.mcp_file_text;
    claude_in.first_extra_dir = in.input.folder;
    claude_in.tools = ClaudeToolSet{static_cast<const McpToolRules&>(mcp), machine_access, whole_computer,
                                    mcp.settings_path.has_value()};
    claude_in.turn = in.turn;
    claude_in.team_tools = agent.collab && claude_writer;
    claude_in.channel_tools = claude_in.team_tools && in.input.channel.has_value();
    claude_in.computer_tools = computer_tools;
    args = claude_cli_args(agent, claude_in);
    if (in.voice) voice_pass(args);
  }

  for (auto& [name, value] : secret_env) command.env(name, std::move(value));
  command.args(args);
  command.cwd(agent.workspace);
  command.env("PATH", rt::install_bin_first(program, path_value));
  command.std_in(in.is_codex ? process::Stdio::null : process::Stdio::pipe);
  command.std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  command.new_process_group(true);

  if (in.telemetry_off || in.is_codex) rt::set_no_telemetry_env(command);

  AgentEnvInput env_in;
  env_in.is_codex = in.is_codex;
  env_in.voice = in.voice;
  env_in.cache_ttl = in.cache_ttl;
  env_in.connector_agent = agent_class != sandbox::AgentClass::Local;
  env_in.connector_coding_record = remote && remote->coding;
  env_in.compact_in_run = in.compact_in_run;
  env_in.only_subagents = !in.is_codex && plain_connector_agent(claude_in.tools) && in.turn.computer_agent &&
                          mcp.mcp_config && computer_tools && mcp.settings_path;
  env_in.ssh_agent = walls.ssh_agent;
  apply_agent_env(command, core.data_dir, agent, env_in);

  if (!in.is_codex) {
    if (in.verdict.outcome == sandbox::WallOutcome::walled) {
      command.arg("--settings").arg(connector_settings_text(core, agent, in, agent_class));
    } else if (mcp.settings_path) {
      command.arg("--settings").arg(mcp.settings_path->string());
    }
  }
  if (mcp.mcp_config) command.env("MCP_TOOL_TIMEOUT", "3720000");
  if (auto ok = check_launch_texts(agent, command); !ok) return failf("{}. Nothing was started.", ok.error());
  return out;
}

}  // namespace pellakin::turn

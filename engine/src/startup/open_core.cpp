#include "engine/src/startup/open_core.hpp"
#include "engine/src/startup/hotkey_registrar.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/process/self.hpp"
#include "engine/src/goals/goal_hooks_install.hpp"
#include "engine/src/voice/assistant_loop.hpp"
#include "engine/src/voice/assistant_handles.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/computer_cloud.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/cloud/swarm_start.hpp"
#include "engine/src/channels/channel_task_end.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/worktree_remove.hpp"
#include "engine/src/computer/helper_pins.hpp"
#include "engine/src/computer/real_computer.hpp"
#include "engine/src/computer/step_thumbnail.hpp"
#include "engine/src/core/data_folder.hpp"
#include "engine/src/core/engine_temp.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/src/platform/x11_keyboard.hpp"
#include "engine/src/platform/x11_system.hpp"
#include "engine/src/run/run_queue.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/startup/staged_import.hpp"
#include "engine/src/telegram/telegram_hooks.hpp"
#include "engine/src/run/child_record.hpp"
#include "engine/src/startup/interrupted_checkpoints.hpp"
#include "engine/src/startup/startup_repair.hpp"
#include "engine/src/turn/endpoint/endpoint_request.hpp"
#include "engine/src/turn/launch/git_confinement.hpp"
#include "engine/src/turn/launch/launch.hpp"
#include "engine/src/turn/stream/plan_window_store.hpp"
#include "engine/src/workflows/workflow_steps.hpp"

namespace pellakin::startup {
namespace {

std::string program_from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return fallback;
  return v;
}

// Where the decision service is asked when no other address is configured: nothing leaves the
// machine unless the user points it elsewhere.
constexpr const char* default_decision_endpoint = "http://127.0.0.1:8765/v1/decisions";

// The bearer key goes with every request, so only https, or http to this computer, is used.
bool usable_decision_endpoint(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  if (!url.starts_with("http://")) return false;
  std::string_view authority = url.substr(7, url.find_first_of("/?#", 7) - 7);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  return turn::is_loopback_host(host);
}

std::string decision_endpoint_from_env() {
  const char* v = std::getenv("PELLAKIN_DECISIONS_URL");
  if (!v) return default_decision_endpoint;
  if (text::is_valid_utf8(v) && usable_decision_endpoint(v)) return v;
  // The address itself is not repeated: it may carry credentials.
  std::fputs("warning: PELLAKIN_DECISIONS_URL is neither https:// nor http:// to this computer; it is ignored\n", stderr);
  return default_decision_endpoint;
}

struct AgentsAtOpen {
  std::vector<std::string> ids;              // every agent, in the order of the list
  std::vector<std::string> computer_agents;  // those allowed to use the computer
};

// Only the two columns the opening needs: the whole record, with its sub-selects, costs as much
// as the rest of the opening and is read again by whoever lists the agents.
sqlite::Result<AgentsAtOpen> list_agents_at_open(sqlite::Database& db) {
  auto st = db.prepare("SELECT id, computer_json FROM agents ORDER BY created_at, rowid");
  if (!st) return std::unexpected(st.error());
  AgentsAtOpen out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    std::string id = st->text(0);
    if (!st->is_null(1) && agent::agent_computer_from_text(st->text(1)).enabled) out.computer_agents.push_back(id);
    out.ids.push_back(std::move(id));
  }
}

}  // namespace

void new_computer_state(core::ComputerState& state, const std::filesystem::path& data_dir) {
  state.computer_dir = data_dir / "computer";
  state.bundle_binaries.reset();
  state.tools = core::MacToolPaths{};
  if (auto exe = process::current_exe()) {
    std::filesystem::path folder = std::filesystem::path(*exe).parent_path();
#if defined(__APPLE__)
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
      state.bundle_binaries = folder.parent_path() / "Resources" / "binaries";
    }
#else
    // The build puts the helper files and the screenshot tools beside the engine.
    state.bundle_binaries = folder / "pellakin-helpers";
    state.tools.screencapture = (*state.bundle_binaries / "pk-screencapture").string();
    state.tools.sips = (*state.bundle_binaries / "pk-sips").string();
    state.tools.open = (*state.bundle_binaries / "pk-open").string();
#endif
  }
  state.helper_pin = computer::built_helper_pin();
  state.decision_endpoint = decision_endpoint_from_env();
}

std::shared_ptr<computer::ComputerBackend> new_real_computer(core::ComputerState& state) {
  computer::RealComputerSetup setup;
  setup.computer_dir = state.computer_dir;
  setup.tools = state.tools;
  setup.bundle_binaries = state.bundle_binaries;
  setup.pins = state.helper_pin;
  setup.stop_generation = &state.stops.generation;
#if !defined(__APPLE__)
  // The X11 desktop layer; it opens the display only when computer use first needs it.
  auto x11 = platform::open_x11_connection();
  setup.system = std::make_shared<platform::X11System>(x11);
  setup.keyboard = std::make_shared<platform::X11Keyboard>(x11);
#endif
  if (auto exe = process::current_exe()) setup.keymap_command = {*exe, "keymap"};
  return std::make_shared<computer::RealComputer>(std::move(setup));
}

void seed_computer_agents(core::ComputerState& state, const std::vector<std::string>& agent_ids) {
  state.agents.with([&](auto& set) { set.insert(agent_ids.begin(), agent_ids.end()); });
}

Result<core::CorePtr> open_core(const std::filesystem::path& data_dir, core::EventSink event_sink, OpenOptions options) {
  auto core = std::make_shared<core::Core>();
  core->data_dir = data_dir;
  core->claude_program = program_from_env("PELLAKIN_CLAUDE_BIN", "claude");
  core->codex_program = program_from_env("PELLAKIN_CODEX_BIN", "codex");
  const char* home = std::getenv("HOME");
  core->claude_projects_dir = std::filesystem::path(home ? home : "") / ".claude/projects";

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(ec.message());
  auto db_path = data_dir / db::DATABASE_FILE;
  auto secure = [&]() -> Status {
    if (auto r = core::secure_data_folder(data_dir); !r) return r;
    if (auto r = db::restrict_database_files(db_path); !r) return fail(r.error().message);
    return {};
  };
  if (auto r = secure(); !r) return std::unexpected(r.error());
  core::sweep_transfer_leftovers(data_dir);
  auto staged = finish_staged_import(data_dir);
  // A swap that stopped half way must not be opened as a mix of old and new data.
  if (staged.state == StagedImportOutcome::State::failed_mixed) {
    return failf("Data import did not finish: {}", staged.error);
  }
  core::remove_work_folders(data_dir);
  core::prepare_engine_temp(data_dir);
  if (auto r = secure(); !r) return std::unexpected(r.error());

  auto db = db::open_database(db_path);
  if (!db) return fail(db.error().message);
  core->db = std::move(*db);
  if (auto r = db::restrict_database_files(db_path); !r) return fail(r.error().message);

  // What the last engine left running (it was killed) would work on beside the new runs.
  (void)run::end_children_of_last_engine(data_dir);
  auto interrupted = interrupted_checkpointed_turns(core->db);
  if (auto r = repair_database_after_restart(core->db); !r) return std::unexpected(r.error());
  auto agents = list_agents_at_open(core->db);
  if (!agents) return fail(agents.error().message);
  auto settings = db::read_settings(core->db);
  if (!settings) return fail(settings.error().message);
  core->trace_enabled = settings->trace;

  core->keep_awake.home = home ? home : "";
  new_computer_state(core->computer, data_dir);
  core->computer.backend = new_real_computer(core->computer);
  // Held weakly: the hook lives inside the engine state it reads.
  core->computer.capture_thumbnail = [weak = std::weak_ptr<core::Core>(core)](int64_t task, uint32_t seq) {
    if (auto held = weak.lock()) computer::capture_step_thumbnail(*held, task, seq);
  };
  seed_computer_agents(core->computer, agents->computer_agents);
  core->run_slots = std::make_shared<core::RunGate>(options.run_cap);
  core->run_queue_starter = std::move(options.run_queue_starter);
  core->ipc_server_starter = [](const core::CorePtr& c) { (void)ipc::start_ipc_server(c); };
  core->setup_confinement = turn::script_confinement;
  auto git_walls = turn::kept_git_walls();
  core->git_confinement = std::move(git_walls.confinement);
  core->hidden_from_runs = std::move(git_walls.hidden_from_runs);
  core->user_programs_path = coding_git::engine_lookup_path;
  // Every program the engine looks up comes from where no run may write.
  rt::leave_out_run_folders(&coding_git::outside_agent_folders);
  coding_git::watch_git_walls(core);
  auto store = options.vault ? options.vault
                             : std::make_shared<core::UnavailableSecretStore>("No secret store was chosen for this engine");
  core->vault.with([&](auto& v) { v = std::move(store); });
  core->child_path.with([](auto& p) { p = rt::discover_login_path(); });
  core->event_sink = std::move(event_sink);
  voice::init_assistant_handles(*core);
  core->assistant.start = voice::start_assistant_task;
  core->assistant.stop_everything = [](const core::CorePtr& c, std::string_view source) {
    voice::stop_assistant_and_agents(*c, source);
  };
  core->assistant.registrar.with([](auto& r) { r = system_hotkey_registrar(); });

  // The end-of-task clean-up expires a chat's approvals through the approvals' hook.
  approvals::install_approval_hooks();
  // Archiving and deleting a thread release its worktree, and a first message waits for one,
  // through the worktree code's hooks.
  coding_git::install_worktree_hooks();
  // Cancelled tasks and resolved approvals reach the workflow steps that wait for them.
  workflows::install_workflow_hooks();
  // Owner prompts, queued cancels and agent stops reach the chats' goals.
  goals::install_goal_hooks();
  // A cancelled queued task settles its channel request and tells its swarm.
  channels::install_channel_hooks();
  cloud::install_swarm_hooks();
  // The vault's token removal and the agents' posts reach the Telegram bot.
  telegram::install_telegram_hooks();
  turn::restore_plan_windows(*core);
  // Before anything may start a turn in those folders.
  record_interrupted_checkpoints(core, std::move(interrupted));
  if (auto r = recover_channel_tasks(*core); !r) return std::unexpected(r.error());
  if (auto r = recover_workflow_runs(*core); !r) return std::unexpected(r.error());
  run::spawn_run_queues_at_open(*core, agents->ids);
  return core;
}

}  // namespace pellakin::startup

#include "desktop/src/tray/tray_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

using runner::EngineSnapshot;
using runner::EngineState;
using runner::RunnerStatus;
using runner::SupervisorState;

EngineSnapshot running(RunnerStatus engine, bool paused = false) {
  EngineSnapshot s;
  s.has_credential = true;
  s.state = SupervisorState::Running;
  s.paused = paused;
  s.engine = std::move(engine);
  return s;
}

RunnerStatus engine_in(EngineState state, uint64_t tasks = 0) {
  RunnerStatus e;
  e.state = state;
  e.running = tasks;
  return e;
}

std::vector<std::string> row_ids(const std::vector<TrayMenuRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.kind == TrayMenuRow::Kind::separator ? "-" : r.id);
  return ids;
}

TEST(TrayAgents, TheStatusTableTakesItsFirstMatchingRow) {
  EngineSnapshot off_state;
  off_state.has_credential = true;
  EngineSnapshot failed = off_state;
  failed.state = SupervisorState::Failed;
  EngineSnapshot cannot_start = failed;
  cannot_start.start_error = "The engine could not open its data. This data was saved by a newer version.";
  EngineSnapshot retrying = cannot_start;
  retrying.state = SupervisorState::Restarting;
  EngineSnapshot reported = running(engine_in(EngineState::Online));
  reported.start_error = cannot_start.start_error;
  EngineSnapshot missing = off_state;
  missing.state = SupervisorState::Missing;
  EngineSnapshot busy = off_state;
  busy.state = SupervisorState::FolderBusy;
  busy.paused = true;
  busy.start_error = "Another engine is already using /e (process 4242, pellakin); Corvessa tries again every minute.";
  EngineSnapshot no_line = off_state;
  no_line.state = SupervisorState::Running;
  RunnerStatus limited = engine_in(EngineState::Online, 3);
  limited.limit = runner::PlanLimit{"weekly", std::nullopt};
  RunnerStatus no_claude = engine_in(EngineState::Error);
  no_claude.claude = runner::ClaudeInfo{"", false, false, false};
  RunnerStatus old_claude = engine_in(EngineState::Online);
  old_claude.claude = runner::ClaudeInfo{"1.0", true, true, false};
  RunnerStatus engine_paused = engine_in(EngineState::Online, 2);
  engine_paused.paused = true;
  struct Case {
    const char* what;
    EngineSnapshot snapshot;
    std::string status;
    std::optional<std::string> toggle;
    AgentsHelp help = AgentsHelp::none;
    std::optional<std::string> error = std::nullopt;
  };
  const Case cases[] = {
      {"off", off_state, "Agents: off", "Start agents"},
      {"failed", failed, "Agents: stopped after an error", "Start agents"},
      {"failed to start", cannot_start, "Agents: stopped after an error", "Start agents", AgentsHelp::none,
       cannot_start.start_error},
      {"failed to start, trying again", retrying, "Agents: restarting", "Pause agents", AgentsHelp::none,
       cannot_start.start_error},
      {"an earlier reason while running", reported, "Agents: on", "Pause agents"},
      {"no engine installed", missing, "The engine is missing: reinstall Corvessa", std::nullopt},
      {"folder held, paused here", busy, "Agents: already running, retrying", "Resume agents", AgentsHelp::none,
       busy.start_error},
      {"running without a status line", no_line, "Agents: starting", "Pause agents"},
      {"three running tasks", running(engine_in(EngineState::Online, 3)), "Agents: on, 3 working", "Pause agents"},
      {"no tasks", running(engine_in(EngineState::Other)), "Agents: on", "Pause agents"},
      {"a plan limit whatever the count", running(limited), "Agents: Claude limit reached", "Pause agents"},
      {"paused here while offline", running(engine_in(EngineState::Offline), true), "Agents: paused", "Resume agents"},
      {"error while paused", running(engine_in(EngineState::Error), true), "Agents: something went wrong",
       "Resume agents"},
      {"the engine paused itself", running(engine_paused), "Agents: paused", "Pause agents"},
      {"unauthorized", running(engine_in(EngineState::Unauthorized)), "Agents: off", "Pause agents"},
      {"offline", running(engine_in(EngineState::Offline)), "Agents: offline, retrying", "Pause agents"},
      {"outdated", running(engine_in(EngineState::Outdated)), "Agents: update needed", "Pause agents"},
      {"Claude Code missing before the error", running(no_claude), "Agents: Claude Code not installed",
       "Pause agents", AgentsHelp::install},
      {"Claude Code too old", running(old_claude), "Agents: update needed", "Pause agents", AgentsHelp::update},
  };
  for (const auto& c : cases) {
    auto agents = tray_agents_for(c.snapshot);
    ASSERT_TRUE(agents) << c.what;
    EXPECT_EQ(agents->status_text, c.status) << c.what;
    EXPECT_EQ(agents->toggle_label, c.toggle) << c.what;
    EXPECT_EQ(agents->help, c.help) << c.what;
    EXPECT_EQ(agents->error_text, c.error) << c.what;
    const auto rows = row_ids(tray_menu_rows(agents, {}));
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "agents-error"), c.error ? 1 : 0) << c.what;
  }
  // No credential: no section unless the service refused the runner, then one line alone.
  EXPECT_FALSE(tray_agents_for(EngineSnapshot{}));
  EngineSnapshot refused;
  refused.refused = true;
  auto only_line = tray_agents_for(refused);
  ASSERT_TRUE(only_line);
  EXPECT_EQ(row_ids(tray_menu_rows(only_line, {})),
            (std::vector<std::string>{"open", "reload", "capture", "record-page", "-", "agents-status", "-",
                                      "autostart", "-", "quit"}));
}

TEST(TrayMenuRows, EachSectionInItsPlaceWithItsTexts) {
  // Without agents: the separator after the recording block, then Start at login.
  auto plain = tray_menu_rows(std::nullopt, {});
  EXPECT_EQ(row_ids(plain),
            (std::vector<std::string>{"open", "reload", "capture", "record-page", "-", "autostart", "-", "quit"}));
  EXPECT_EQ(plain[2].text, "Quick capture\u2026");

  RunnerStatus engine = engine_in(EngineState::Online, 1);
  engine.claude = runner::ClaudeInfo{"2.0", true, false, true};
  engine.dev_supported = true;
  engine.dev_folder = std::string("site");
  engine.dev_folders = std::vector<runner::DevFolderEntry>{};
  engine.computer_access_supported = true;
  engine.computer_access = runner::ComputerAccess::Full;
  engine.computer_use_supported = true;
  engine.computer_use = true;
  engine.computer_use_missing = {runner::MissingPermission::ScreenRecording};
  auto snapshot = running(engine);
  snapshot.keep_awake = true;
  TrayMenuFacts facts;
  facts.recording = TrayMenuFacts::Recording::paused;
  facts.update_version = "1.4.0";
  facts.autostart = true;
  auto rows = tray_menu_rows(tray_agents_for(snapshot), facts);
  EXPECT_EQ(row_ids(rows),
            (std::vector<std::string>{"open", "reload", "capture", "rec-pause", "rec-stop", "-", "agents-status",
                                      "agents-pause", "agents-keep-awake", "agents-help", "-",
                                      "agents-dev-folder-name", "agents-dev-folder", "agents-deploy-command",
                                      "agents-dev-folder-stop", "-", "agents-computer-access", "agents-full-access",
                                      "-", "agents-computer-use", "agents-computer-use-screen",
                                      "agents-computer-use-stop", "-", "update-install", "-", "autostart", "-",
                                      "quit"}));
  auto row = [&](const std::string& id) {
    for (const auto& r : rows)
      if (r.id == id) return r;
    return TrayMenuRow{};
  };
  EXPECT_EQ(row("rec-pause").text, "Resume recording");
  EXPECT_EQ(row("agents-status").text, "Agents: Claude Code not signed in");
  EXPECT_EQ(row("agents-status").kind, TrayMenuRow::Kind::disabled);
  EXPECT_EQ(row("agents-help").text, "Sign in to Claude Code\u2026");
  EXPECT_EQ(row("agents-dev-folder-name").text, "Dev's main folder: site");
  EXPECT_TRUE(row("agents-keep-awake").checked);
  EXPECT_FALSE(row("agents-computer-access").checked);
  EXPECT_TRUE(row("agents-full-access").checked);
  EXPECT_EQ(row("update-install").text, "Install update 1.4.0 and restart\u2026");
  EXPECT_TRUE(row("autostart").checked);

  // Dev offered without a folder and without the folder list: only the add row.
  RunnerStatus bare = engine_in(EngineState::Online);
  bare.dev_supported = true;
  bare.dev_folder = runner::NoDevFolder{};
  auto dev_rows = row_ids(tray_menu_rows(tray_agents_for(running(bare)), {}));
  EXPECT_EQ(std::vector<std::string>(dev_rows.begin() + 4, dev_rows.end() - 3),
            (std::vector<std::string>{"-", "agents-status", "agents-pause", "agents-keep-awake", "-",
                                      "agents-dev-folder", "-"}));
}

TEST(TrayAgentStatus, UnknownUntilARunningEngineReports) {
  EXPECT_EQ(tray_agent_status_of(EngineSnapshot{}).computer_use_state, 2);
  EXPECT_EQ(tray_agent_status_of(EngineSnapshot{}).computer_access_level, 3);
  RunnerStatus engine = engine_in(EngineState::Online);
  engine.computer_access_supported = true;
  engine.computer_access = runner::ComputerAccess::Whole;
  engine.computer_use_supported = true;
  engine.claude = runner::ClaudeInfo{"", true, false, true};
  auto status = tray_agent_status_of(running(engine));
  EXPECT_EQ(status.computer_use_state, 0);
  EXPECT_EQ(status.computer_access_level, 1);
  EXPECT_EQ(status.assistant_cli_state, 2);
}

class MenuCountingShell : public testing::StubShell {
 public:
  Status set_tray_menu(const std::vector<TrayMenuRow>& rows) override {
    last = rows;
    ++sets;
    return {};
  }
  bool has_tray_icon() override { return true; }
  int sets = 0;
  std::vector<TrayMenuRow> last;
};

TEST(TrayMenuRebuild, AnUnforcedRefreshWithTheSameStatusBuildsNothing) {
  MenuCountingShell shell;
  shell.managed().manage(std::make_shared<runner::EngineSupervisor>(runner::SupervisorSettings{}, runner::Prefs{}),
                         "EngineSupervisor");
  rebuild_tray_menu(shell, true);
  EXPECT_EQ(shell.sets, 1);
  rebuild_tray_menu(shell, false);
  refresh_tray_menu(shell.main_thread_link(), shell, false);
  EXPECT_EQ(shell.sets, 1);
  refresh_tray_menu(shell.main_thread_link(), shell, true);
  EXPECT_EQ(shell.sets, 2);
  // No runner credential: no agents section.
  EXPECT_EQ(row_ids(shell.last).back(), "quit");
  EXPECT_EQ(row_ids(shell.last)[5], "autostart");
}

}  // namespace
}  // namespace pellakin::desktop

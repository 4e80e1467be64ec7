#include "desktop/src/tray/tray_menu.hpp"

#include <fmt/format.h>

#include <mutex>

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/update/update_state.hpp"
#include "desktop/src/video/capture/status.hpp"
#include "desktop/src/window/main_window.hpp"

namespace pellakin::desktop {
namespace {

using runner::EngineState;
using runner::SupervisorState;

// Never built, built without agents section, or built with one.
struct LastTrayAgents {
  std::mutex mutex;
  bool built = false;
  std::optional<TrayAgents> agents;
};
LastTrayAgents& last_tray_agents() {
  static LastTrayAgents last;
  return last;
}

bool tray_has_missing(const runner::RunnerStatus& engine, runner::MissingPermission which) {
  for (auto m : engine.computer_use_missing)
    if (m == which) return true;
  return false;
}

// The status word and help; `engine` is the status line of a running engine.
std::pair<std::string, AgentsHelp> tray_running_status(const runner::EngineSnapshot& s,
                                                       const runner::RunnerStatus& engine) {
  if (engine.claude) {
    if (!engine.claude->installed) return {"Agents: Claude Code not installed", AgentsHelp::install};
    if (!engine.claude->signed_in) return {"Agents: Claude Code not signed in", AgentsHelp::sign_in};
    if (!engine.claude->version_ok) return {"Agents: update needed", AgentsHelp::update};
  }
  auto word = [&]() -> std::string {
    switch (engine.state) {
      case EngineState::Outdated: return "update needed";
      case EngineState::Unauthorized: return "off";
      case EngineState::Error: return "something went wrong";
      default: break;
    }
    if (engine.paused || s.paused) return "paused";
    if (engine.state == EngineState::Starting) return "starting";
    if (engine.state == EngineState::Offline) return "offline, retrying";
    if (engine.limit) return "Claude limit reached";
    if (engine.running > 0) return fmt::format("on, {} working", engine.running);
    return "on";
  }();
  return {"Agents: " + word, AgentsHelp::none};
}

void push_row(std::vector<TrayMenuRow>& rows, TrayMenuRow::Kind kind, std::string id = {}, std::string text = {},
              bool checked = false) {
  rows.push_back(TrayMenuRow{kind, std::move(id), std::move(text), checked});
}

void push_separator(std::vector<TrayMenuRow>& rows) { push_row(rows, TrayMenuRow::Kind::separator); }

}  // namespace

std::optional<TrayAgents> tray_agents_for(const runner::EngineSnapshot& s) {
  if (!s.has_credential) {
    if (!s.refused) return std::nullopt;
    return TrayAgents{.status_text = "Agents: off"};
  }
  TrayAgents agents;
  agents.keep_awake = s.keep_awake;
  const std::string pause_resume = s.paused ? "Resume agents" : "Pause agents";
  const runner::RunnerStatus* engine = s.state == SupervisorState::Running && s.engine ? &*s.engine : nullptr;
  switch (s.state) {
    case SupervisorState::Off: agents.status_text = "Agents: off"; agents.toggle_label = "Start agents"; break;
    case SupervisorState::Missing:
      // Starting could only fail again: no toggle until the engine is installed.
      agents.status_text = runner::kEngineMissingText;
      break;
    case SupervisorState::Failed:
      agents.status_text = "Agents: stopped after an error";
      agents.toggle_label = "Start agents";
      break;
    case SupervisorState::Starting: agents.status_text = "Agents: starting"; break;
    case SupervisorState::Restarting: agents.status_text = "Agents: restarting"; break;
    case SupervisorState::FolderBusy: agents.status_text = "Agents: already running, retrying"; break;
    case SupervisorState::Running:
      if (engine) {
        std::tie(agents.status_text, agents.help) = tray_running_status(s, *engine);
      } else {
        agents.status_text = "Agents: starting";
      }
      break;
  }
  if (!agents.toggle_label && s.state != SupervisorState::Missing) agents.toggle_label = pause_resume;
  if (s.state == SupervisorState::Restarting || s.state == SupervisorState::Starting || s.state == SupervisorState::Failed ||
      s.state == SupervisorState::FolderBusy)
    agents.error_text = s.start_error;
  if (!engine) return agents;
  if (engine->dev_supported) {
    if (const auto* name = std::get_if<std::string>(&engine->dev_folder)) {
      agents.dev_folder = *name;
    } else {
      agents.dev_folder = DevWithoutFolder{};
    }
    agents.deploy_offered = engine->dev_folders.has_value();
  }
  if (engine->computer_access_supported) {
    switch (engine->computer_access) {
      case runner::ComputerAccess::Whole: agents.computer_access = TrayComputerAccess::whole; break;
      case runner::ComputerAccess::Full: agents.computer_access = TrayComputerAccess::full; break;
      default: agents.computer_access = TrayComputerAccess::none; break;
    }
  }
  if (engine->computer_use_supported) {
    agents.computer_use = engine->computer_use ? TrayComputerUse::on : TrayComputerUse::off;
    if (engine->computer_use) {
      agents.needs_accessibility = tray_has_missing(*engine, runner::MissingPermission::Accessibility);
      agents.needs_screen_recording = tray_has_missing(*engine, runner::MissingPermission::ScreenRecording);
    }
    agents.stop_offered = engine->computer_use || engine->computer_active.has_value();
  }
  return agents;
}

std::optional<TrayAgents> tray_agents_model(Shell& shell) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  if (!supervisor) return std::nullopt;
  return tray_agents_for(supervisor->engine_status_snapshot());
}

std::vector<TrayMenuRow> tray_menu_rows(const std::optional<TrayAgents>& agents, const TrayMenuFacts& facts) {
  using Kind = TrayMenuRow::Kind;
  std::vector<TrayMenuRow> rows;
  push_row(rows, Kind::item, "open", "Open Corvessa");
  push_row(rows, Kind::item, "reload", "Reload the window");
  push_row(rows, Kind::item, "capture", "Quick capture\u2026");
  if (facts.recording == TrayMenuFacts::Recording::none) {
    push_row(rows, Kind::item, "record-page", "Record a tutorial\u2026");
  } else {
    push_row(rows, Kind::item, "rec-pause",
             facts.recording == TrayMenuFacts::Recording::paused ? "Resume recording" : "Pause recording");
    push_row(rows, Kind::item, "rec-stop", "Stop recording");
  }
  push_separator(rows);
  if (agents) {
    const TrayAgents& a = *agents;
    push_row(rows, Kind::disabled, "agents-status", a.status_text);
    if (a.error_text) push_row(rows, Kind::disabled, "agents-error", *a.error_text);
    if (a.toggle_label) push_row(rows, Kind::item, "agents-pause", *a.toggle_label);
    if (a.keep_awake) push_row(rows, Kind::check, "agents-keep-awake", "Keep awake while agents work", *a.keep_awake);
    switch (a.help) {
      case AgentsHelp::install: push_row(rows, Kind::item, "agents-help", "How to install Claude Code\u2026"); break;
      case AgentsHelp::update: push_row(rows, Kind::item, "agents-help", "How to update Claude Code\u2026"); break;
      case AgentsHelp::sign_in: push_row(rows, Kind::item, "agents-help", "Sign in to Claude Code\u2026"); break;
      case AgentsHelp::none: break;
    }
    if (!std::holds_alternative<DevNotOffered>(a.dev_folder)) {
      push_separator(rows);
      const auto* folder = std::get_if<std::string>(&a.dev_folder);
      if (folder) push_row(rows, Kind::disabled, "agents-dev-folder-name", "Dev's main folder: " + *folder);
      push_row(rows, Kind::item, "agents-dev-folder", "Add a project folder for Dev\u2026");
      if (a.deploy_offered) push_row(rows, Kind::item, "agents-deploy-command", "Deploy command of a project folder\u2026");
      if (folder) push_row(rows, Kind::item, "agents-dev-folder-stop", "Stop using Dev's folders");
    }
    if (a.computer_access != TrayComputerAccess::not_offered) {
      push_separator(rows);
      push_row(rows, Kind::check, "agents-computer-access", "Let agents use this whole computer",
               a.computer_access == TrayComputerAccess::whole);
      push_row(rows, Kind::check, "agents-full-access", "Full access for Dev (asks only before risky actions)",
               a.computer_access == TrayComputerAccess::full);
    }
    if (a.computer_use != TrayComputerUse::not_offered) {
      push_separator(rows);
      push_row(rows, Kind::check, "agents-computer-use", "Let assistants use this computer (screen, mouse, keyboard)",
               a.computer_use == TrayComputerUse::on);
      if (a.needs_accessibility) push_row(rows, Kind::item, "agents-computer-use-accessibility", "Grant Accessibility\u2026");
      if (a.needs_screen_recording) push_row(rows, Kind::item, "agents-computer-use-screen", "Grant Screen Recording\u2026");
      if (a.stop_offered) push_row(rows, Kind::item, "agents-computer-use-stop", "Stop computer use now");
    }
    push_separator(rows);
  }
  if (facts.update_version) {
    push_row(rows, Kind::item, "update-install", fmt::format("Install update {} and restart\u2026", *facts.update_version));
    push_separator(rows);
  }
  push_row(rows, Kind::check, "autostart", "Start at login", facts.autostart);
  push_separator(rows);
  push_row(rows, Kind::item, "quit", "Quit");
  return rows;
}

Result<std::vector<TrayMenuRow>> build_tray_menu(Shell& shell, const std::optional<TrayAgents>& agents) {
  TrayMenuFacts facts;
  if (auto capture = shell.managed().get<video::capture::CaptureState>()) {
    const auto phase = static_cast<video::capture::CapturePhase>(capture->phase.load());
    if (phase == video::capture::CapturePhase::recording) facts.recording = TrayMenuFacts::Recording::running;
    if (phase == video::capture::CapturePhase::paused) facts.recording = TrayMenuFacts::Recording::paused;
  }
  facts.update_version = update::available_update();
  facts.autostart = shell.autostart_enabled().value_or(false);
  return tray_menu_rows(agents, facts);
}

std::vector<TrayMenuRow> window_menu_rows(const std::vector<TrayMenuRow>& tray_rows) {
  using Kind = TrayMenuRow::Kind;
  std::vector<TrayMenuRow> rows;
  push_row(rows, Kind::item, kPanelHomeRow, "Sign-in and settings\u2026");
  push_row(rows, Kind::item, kPanelTrackingRow, "Time tracking\u2026");
  push_separator(rows);
  for (const auto& row : tray_rows)
    if (row.id != "open") rows.push_back(row);
  return rows;
}

void set_main_window_menu(Shell& shell) {
  if (auto rows = build_tray_menu(shell, tray_agents_model(shell)))
    shell.set_window_menu(kMainLabel, kProductName, window_menu_rows(*rows));
}

void rebuild_tray_menu(Shell& shell, bool force) {
  auto agents = tray_agents_model(shell);
  {
    auto& last = last_tray_agents();
    std::lock_guard lock(last.mutex);
    if (!force && last.built && last.agents == agents) return;
    // Stored only once the menu is set (below), so a build that failed is tried again.
  }
  const bool icon = shell.has_tray_icon();
  const bool window = shell.has_window(kMainLabel);
  if (icon || window) {
    auto rows = build_tray_menu(shell, agents);
    if (!rows) {
      log::warn(log::kApp, "tray menu not rebuilt: {}", rows.error());
      return;
    }
    // The shell shows it only while no panel shows the icon.
    if (window) shell.set_window_menu(kMainLabel, kProductName, window_menu_rows(*rows));
    if (icon) (void)shell.set_tray_menu(*rows);
  }
  auto& last = last_tray_agents();
  std::lock_guard lock(last.mutex);
  last.built = true;
  last.agents = std::move(agents);
}

void refresh_tray_menu(const std::shared_ptr<MainThreadLink>& link, Shell& shell, bool force) {
  (void)link->post([&shell, force] { rebuild_tray_menu(shell, force); });
}

TrayAgentStatus tray_agent_status_of(const runner::EngineSnapshot& s) {
  TrayAgentStatus status;
  if (s.state != SupervisorState::Running || !s.engine) return status;
  const auto& engine = *s.engine;
  if (engine.computer_use_supported) status.computer_use_state = engine.computer_use ? 1 : 0;
  if (engine.computer_access_supported) status.computer_access_level = static_cast<int>(engine.computer_access);
  if (engine.claude) {
    if (!engine.claude->installed) {
      status.assistant_cli_state = 0;
    } else if (!engine.claude->signed_in) {
      status.assistant_cli_state = 2;
    } else if (!engine.claude->version_ok) {
      status.assistant_cli_state = 1;
    }
  }
  return status;
}

std::optional<TrayAgentStatus> tray_agent_status(Shell& shell) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  if (!supervisor) return std::nullopt;
  return tray_agent_status_of(supervisor->engine_status_snapshot());
}

}  // namespace pellakin::desktop

#pragma once
// The tray icon's menu: its agents section mirrors the engine supervisor's status, and it is
// built again whenever that status, or anything else it shows, changes.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/src/platform/shell.hpp"
#include "desktop/src/runner/engine_snapshot.hpp"

namespace pellakin::desktop {

enum class AgentsHelp { none, install, update, sign_in };

// The Dev section: not offered, offered without a folder, or the folder's name.
struct DevNotOffered {
  bool operator==(const DevNotOffered&) const = default;
};
struct DevWithoutFolder {
  bool operator==(const DevWithoutFolder&) const = default;
};
using TrayDevFolder = std::variant<DevNotOffered, DevWithoutFolder, std::string>;

enum class TrayComputerAccess { not_offered, none, whole, full };
enum class TrayComputerUse { not_offered, off, on };

struct TrayAgents {
  std::string status_text;                 // "Agents: …"
  std::optional<std::string> toggle_label;  // none: no toggle row
  std::optional<bool> keep_awake;           // none: no keep-awake row
  AgentsHelp help = AgentsHelp::none;
  std::optional<std::string> error_text;  // why the engine cannot start, while it does not run
  TrayDevFolder dev_folder = DevNotOffered{};
  bool deploy_offered = false;  // the engine reports the project folders
  TrayComputerAccess computer_access = TrayComputerAccess::not_offered;
  TrayComputerUse computer_use = TrayComputerUse::not_offered;
  bool needs_accessibility = false, needs_screen_recording = false, stop_offered = false;
  bool operator==(const TrayAgents&) const = default;
};

// The agents section for one engine snapshot; none when no section is shown (no runner
// credential and never refused).
std::optional<TrayAgents> tray_agents_for(const runner::EngineSnapshot& snapshot);
// The section for the managed supervisor's status now; none without a supervisor.
std::optional<TrayAgents> tray_agents_model(Shell& shell);

// What the rest of the menu shows besides the agents.
struct TrayMenuFacts {
  enum class Recording { none, running, paused };
  Recording recording = Recording::none;
  std::optional<std::string> update_version;
  bool autostart = false;
};
std::vector<TrayMenuRow> tray_menu_rows(const std::optional<TrayAgents>& agents, const TrayMenuFacts& facts);

// The whole menu with the facts read now (recording, waiting update, launch at login).
Result<std::vector<TrayMenuRow>> build_tray_menu(Shell& shell, const std::optional<TrayAgents>& agents);

// The main window's own menu, for a desktop where no panel shows the tray icon: the tray page
// (sign-in and settings, tracking) first, then the tray menu's rows but the one opening this window.
inline constexpr const char* kPanelHomeRow = "panel-home";
inline constexpr const char* kPanelTrackingRow = "panel-tracking";
std::vector<TrayMenuRow> window_menu_rows(const std::vector<TrayMenuRow>& tray_rows);
// Main thread: the main window just made gets its menu.
void set_main_window_menu(Shell& shell);

// Main thread. Unforced, it rebuilds only when the agents section changed since the last build.
// The main window's menu is built with it.
void rebuild_tray_menu(Shell& shell, bool force);
// Any thread: posts the rebuild to the main thread; dropped when the shell is gone.
void refresh_tray_menu(const std::shared_ptr<MainThreadLink>& link, Shell& shell, bool force);

// The fields the menu actions read of the engine status: computer use 0 off, 1 on, 2 unknown;
// computer access 0, 1, 2 as the engine's levels, 3 unknown; the coding assistant's tool 0 not
// installed, 1 needs an update, 2 not signed in, 3 otherwise. None without a supervisor.
struct TrayAgentStatus {
  int computer_use_state = 2;
  int computer_access_level = 3;
  int assistant_cli_state = 3;
};
std::optional<TrayAgentStatus> tray_agent_status(Shell& shell);
TrayAgentStatus tray_agent_status_of(const runner::EngineSnapshot& snapshot);

}  // namespace pellakin::desktop

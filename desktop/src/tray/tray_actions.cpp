#include "desktop/src/tray/tray_actions.hpp"

#include "desktop/src/agents/switch_on/agents_setup_help.hpp"
#include "desktop/src/app/app_events.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/app/dev_folder_picker.hpp"
#include "desktop/src/app/system_notifications.hpp"
#include "desktop/src/tray/engine_controls.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/window/main_window_reopen.hpp"
#include "desktop/src/commands/video_recording.hpp"
#include "desktop/src/platform/command_access.hpp"
#include "desktop/src/window/quick_capture_window.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/service/service_url.hpp"
#include "desktop/src/tray/tray_menu.hpp"
#include "desktop/src/tray/tray_window.hpp"
#include "desktop/src/update/update_install.hpp"

namespace pellakin::desktop {
namespace {

constexpr int64_t kTrayReopenGuardMs = 300;
constexpr std::string_view kDeployLog = "corvessa_desktop_lib::deploycmd";

void toggle_autostart(Shell& shell) {
  auto enabled = shell.autostart_enabled();
  const bool on = !(enabled && *enabled);
  auto changed = shell.set_autostart(on);
  if (!changed) {
    log::warn(log::kApp, "autostart toggle failed: {}", changed.error());
    // The menu row alone would just stay as it was: the user hears why.
    show_notification(shell, "Start at login",
                      fmt::format("Could not turn {} Start at login: {}", on ? "on" : "off", changed.error()));
  }
  rebuild_tray_menu(shell, true);
}

void open_record_page(Shell& shell) {
  auto app = shell.managed().get<AppState>();
  if (!app || app->base_url.empty()) {
    show_main_window(shell);
    return;
  }
  show_main_window(shell, join_path(app->base_url, "/dashboard/talk/video/record"));
}

}  // namespace

void toggle_tray_window(Shell& shell, const IconRect& icon) {
  if (shell.has_window(kTrayLabel)) {
    shell.destroy_window(kTrayLabel);
    return;
  }
  int64_t since = monotonic_ms() - g_tray_closed_at.load();
  if (since < 0) since = 0;
  if (g_tray_closed_at.load() != 0 && since < kTrayReopenGuardMs) return;
  open_tray_window(shell, icon, std::nullopt);
}

void open_deploy_command_window(Shell& shell) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  if (supervisor && supervisor->assistant_using_mac()) {
    log::info(kDeployLog, "deploy command: not opened, an assistant is using this computer");
    deploy_busy_dialog(shell);
    return;
  }
  if (shell.has_window(kDeployWindowLabel)) {
    shell.show_window(kDeployWindowLabel);
    return;
  }
  WindowSpec spec;
  spec.label = kDeployWindowLabel;
  spec.url = app_page_url("/deploy.html");
  spec.title = "Deploy command of a project folder";
  spec.width = 620;
  spec.height = 560;
  spec.min_width = 480;
  spec.min_height = 400;
  spec.resizable = true;
  spec.centered = true;
  if (auto made = shell.create_window(spec); !made) {
    log::error(kDeployLog, "deploy command: window failed: {}", made.error());
    return;
  }
  shell.show_window(kDeployWindowLabel);
}

namespace {

struct TrayRow {
  std::string_view id;
  void (*act)(Shell&);
};

// Every row the menu acts on; any other id (the status lines among them) does nothing.
constexpr TrayRow kTrayRows[] = {
    {"open", [](Shell& s) { show_main_window(s); }},
    {kPanelHomeRow, [](Shell& s) { open_tray_page(s, "home"); }},
    {kPanelTrackingRow, [](Shell& s) { open_tray_page(s, "tracking"); }},
    {"quit", [](Shell& s) { s.exit(0); }},
    {"rec-stop", [](Shell& s) { spawn_recording_hotkey_action(s, true); }},
    {"rec-pause", [](Shell& s) { spawn_pause_resume(s); }},
    {"reload", [](Shell& s) { rebuild_main_window(s); }},
    {"capture", [](Shell& s) { open_quick_capture(s); }},
    {"record-page", open_record_page},
    {"autostart", toggle_autostart},
    {"update-install", [](Shell& s) { update::start_update_install(s); }},
    {"agents-computer-use", computer_use_switch},
    {"agents-computer-access", [](Shell& s) { computer_access_switch(s, 1); }},
    {"agents-full-access", [](Shell& s) { computer_access_switch(s, 2); }},
    {"agents-computer-use-stop", stop_computer_use_row},
    {"agents-help",
     [](Shell& s) {
       if (auto status = tray_agent_status(s)) agents_setup_help_for(s, status->assistant_cli_state);
     }},
    {"agents-keep-awake", keep_awake_row},
    {"agents-pause", pause_row},
    {"agents-dev-folder", [](Shell& s) { open_dev_folder_picker(s, false); }},
    {"agents-dev-folder-stop", clear_dev_folder_row},
    {"agents-computer-use-screen", [](Shell& s) { open_privacy_pane_row(s, true); }},
    {"agents-computer-use-accessibility", [](Shell& s) { open_privacy_pane_row(s, false); }},
    {"agents-deploy-command", open_deploy_command_window},
};

}  // namespace

void tray_menu_handler(Shell& shell, const std::string& id) {
  for (const auto& row : kTrayRows) {
    if (row.id != id) continue;
    // The menu a click came from may show an engine state that has moved on: it is made anew
    // first, whatever the row then does or not.
    rebuild_tray_menu(shell, true);
    row.act(shell);
    return;
  }
}

}  // namespace pellakin::desktop

#pragma once
// The owner's controls of the engine from the tray menu: computer use, computer access, stopping
// a computer use, Dev's folders, and the dialogs that guard them. Main thread; whatever waits
// (a dialog, a line to the engine) runs on a thread of its own.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {
namespace runner {
class EngineSupervisor;
}

// True while that dialog shows: a second request of the same kind is dropped.
inline std::atomic<bool> g_computer_use_dialog_open{false};
inline std::atomic<bool> g_computer_access_dialog_open{false};

// What a computer-access row does with access level `chosen` (1 whole, 2 full) while `current`
// (0, 1, 2; 3 unknown) is in force: set a level at once, ask first, or nothing.
struct AccessStep {
  enum class Kind { nothing, set_now, ask } kind = Kind::nothing;
  int level = 0;
  bool operator==(const AccessStep&) const = default;
};
AccessStep computer_access_step(int chosen, int current);

void computer_use_switch(Shell& shell);
// The consent dialogs, on a worker thread: asked, then the level or consent sent; "The setting
// was not changed" when the engine could not be told. Each clears its flag when it ends.
void computer_use_consent_dialog(Shell& shell, std::shared_ptr<runner::EngineSupervisor> supervisor);
void computer_access_dialog(Shell& shell, std::shared_ptr<runner::EngineSupervisor> supervisor, int level);
void computer_access_switch(Shell& shell, int chosen);
void stop_computer_use_row(Shell& shell);
// "Stop computer use now": the stop line and a status request; false when no engine took them.
bool stop_computer_use(runner::EngineSupervisor& supervisor);
// An assistant uses this computer now (the engine's last status names one).
bool assistant_using_mac(Shell& shell);
// Keep awake and pause: flipped and saved, then the menu shows the new state.
void keep_awake_row(Shell& shell);
void pause_row(Shell& shell);
void clear_dev_folder_row(Shell& shell);
// The Screen Recording (`screen`) or Accessibility pane of the system's privacy settings.
void open_privacy_pane_row(Shell& shell, bool screen);
// Where the tray's rows are reached, for a dialog or notice to name: "the tray icon", or while
// no panel shows it "the Corvessa menu of the main window". Main thread.
std::string_view tray_rows_place(Shell& shell);
// "Agents are not running on this computer right now. Start them from …, then {then}.": from the
// tray icon, or from this window's own menu while no panel shows the icon. Main thread.
std::string agents_not_running_text(Shell& shell, std::string_view then);
// Shown instead of the deploy-command window while an assistant uses the computer.
void deploy_busy_dialog(Shell& shell);

}  // namespace pellakin::desktop

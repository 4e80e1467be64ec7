#pragma once
// What a click on the tray icon and a chosen tray menu row do. Main thread; nothing here waits.
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr const char* kDeployWindowLabel = "deploy-command";

// Closes an open tray window; else opens it under `icon`, unless it closed for losing focus
// less than 300 ms ago.
void toggle_tray_window(Shell& shell, const IconRect& icon);

// One row's id; an id the menu does not act on (the status lines among them) does nothing.
void tray_menu_handler(Shell& shell, const std::string& id);

// Shows the deploy-command window, making it when there is none.
void open_deploy_command_window(Shell& shell);

}  // namespace pellakin::desktop

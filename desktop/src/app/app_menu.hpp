#pragma once
// The application menu: its one item of ours, Reload in the View submenu, and its handler.
#include <string>
#include <vector>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr const char* kMainReloadId = "main-reload";

std::vector<MenuItem> build_app_menu();

// Reloads the main window (creating it when there is none); other ids are ignored.
void main_reload_handler(Shell& shell, const std::string& id);

}  // namespace pellakin::desktop

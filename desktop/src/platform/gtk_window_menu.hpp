#pragma once
// A window's own menu bar on GTK: one menu holding rows as the tray icon's menu has them.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// Replaces what `bar` holds with one menu titled `title` of `rows`; a chosen row's id goes to
// `chosen` once the click's own handling is over (the call may rebuild this very menu).
void fill_window_menu(GtkWidget* bar, const std::string& title, const std::vector<TrayMenuRow>& rows,
                      const std::function<void(const std::string&)>& chosen);

}  // namespace pellakin::desktop

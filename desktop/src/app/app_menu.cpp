#include "desktop/src/app/app_menu.hpp"

#include "desktop/src/window/load_watchdog.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/window/main_window_reopen.hpp"

namespace pellakin::desktop {

std::vector<MenuItem> build_app_menu() { return {{kMainReloadId, "Reload", "CmdOrCtrl+R", "View"}}; }

void main_reload_handler(Shell& shell, const std::string& id) {
  if (id != kMainReloadId) return;
  if (!shell.has_window(kMainLabel)) {
    show_main_window(shell);
    return;
  }
  auto address = main_reload_address(shell);
  // A reload that never brings a page gets the failure page too.
  arm_load_watchdog(shell, address);
  Status done = g_main_shows_load_failure.exchange(false) ? shell.navigate(kMainLabel, address)
                                                          : shell.reload_window(kMainLabel);
  if (!done) log::warn(log::kApp, "reload failed: {}", done.error());
}

}  // namespace pellakin::desktop

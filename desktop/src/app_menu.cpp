#include "desktop/src/app_menu.hpp"

#include "desktop/src/app_state.hpp"
#include "desktop/src/load_watchdog.hpp"
#include "desktop/src/log.hpp"
#include "desktop/src/main_window.hpp"
#include "desktop/src/service_url.hpp"

namespace pellakin::desktop {

std::vector<MenuItem> build_app_menu() { return {{kMainReloadId, "Reload", "CmdOrCtrl+R", "View"}}; }

std::string main_reload_address(Shell& shell) {
  if (auto last = last_main_url()) return *last;
  return dashboard_url(main_service_url(shell));
}

void main_reload_handler(Shell& shell, const std::string& id) {
  if (id != kMainReloadId) return;
  if (!shell.has_window(kMainLabel)) {
    show_main_window(shell);
    return;
  }
  auto address = main_reload_address(shell);
  Status done;
  if (g_main_shows_load_failure.exchange(false)) {
    arm_load_watchdog(shell, address);
    done = shell.navigate(kMainLabel, address);
  } else {
    done = shell.reload_window(kMainLabel);
  }
  if (!done) log::warn(log::kApp, "reload failed: {}", done.error());
}

}  // namespace pellakin::desktop

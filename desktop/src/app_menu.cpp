#include "desktop/src/app_menu.hpp"

#include "desktop/src/app_state.hpp"
#include "desktop/src/log.hpp"
#include "desktop/src/main_window.hpp"
#include "desktop/src/service_url.hpp"

namespace pellakin::desktop {

std::vector<MenuItem> build_app_menu() { return {{kMainReloadId, "Reload", "CmdOrCtrl+R", "View"}}; }

std::string main_reload_address(Shell& shell) {
  // The main window's own navigation records its last page once it lands; until then the
  // reload goes to the dashboard.
  auto state = shell.managed().get<AppState>();
  return dashboard_url(state ? state->base_url : service_base_url(std::nullopt).value_or(""));
}

void main_reload_handler(Shell& shell, const std::string& id) {
  if (id != kMainReloadId) return;
  if (!shell.has_window(kMainLabel)) {
    show_main_window(shell);
    return;
  }
  auto address = main_reload_address(shell);
  Status done = g_main_shows_load_failure.exchange(false) ? shell.navigate(kMainLabel, address)
                                                          : shell.reload_window(kMainLabel);
  if (!done) log::warn(log::kApp, "reload failed: {}", done.error());
}

}  // namespace pellakin::desktop

#include "desktop/src/main_window.hpp"

#include "desktop/src/app_context.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/log.hpp"
#include "desktop/src/service_url.hpp"

namespace pellakin::desktop {

void set_dock_visible(Shell& shell, bool visible) { shell.set_dock_visible(visible); }

void show_main_window(Shell& shell, const std::optional<std::string>& url) {
  set_dock_visible(shell, true);
  if (shell.has_window(kMainLabel)) {
    shell.show_window(kMainLabel);
    if (url) (void)shell.navigate(kMainLabel, *url);
    return;
  }
  std::string target = url.value_or("");
  if (!url) {
    auto state = shell.managed().get<AppState>();
    target = dashboard_url(state ? state->base_url : service_base_url(std::nullopt).value_or(kServiceUrlText));
  }
  WindowSpec spec{kMainLabel, target, kProductName, 1280, 840, 900, 600, main_user_agent(kVersion)};
  if (auto ok = shell.create_window(spec); !ok) {
    log::error(log::kApp, "main window failed: {}", ok.error());
    return;
  }
  shell.show_window(kMainLabel);
}

}  // namespace pellakin::desktop

#include "desktop/src/window/main_window.hpp"

#include <mutex>

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/window/external_links.hpp"
#include "desktop/src/window/load_watchdog.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/window/main_navigation.hpp"
#include "desktop/src/window/media_player_script.hpp"
#include "desktop/src/service/service_url.hpp"
#include "desktop/src/tray/tray_menu.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop {
namespace {

std::mutex g_last_main_url_mutex;
std::optional<std::string> g_last_main_url;

WebViewHooks main_window_hooks(Shell& shell) {
  WebViewHooks hooks;
  hooks.navigation = [&shell](const std::string& url, const std::string& source) {
    return navigation_handler(shell, url, source);
  };
  hooks.page_load = [&shell, base = main_service_url(shell)](const std::string& url, PageLoad event) {
    page_load_handler(shell, base, url, event);
  };
  hooks.download = [&shell](const std::string&, const std::string& proposed) { return download_handler(shell, proposed); };
  hooks.download_finished = [](const std::string&, bool ok) { download_finished_handler(ok); };
  hooks.new_window = [&shell](const std::string& url) { new_window_handler(shell, url); };
  return hooks;
}

}  // namespace

void set_dock_visible(Shell& shell, bool visible) { shell.set_dock_visible(visible); }

std::string main_service_url(Shell& shell) {
  auto state = shell.managed().get<AppState>();
  return state ? state->base_url : service_base_url(std::nullopt).value_or(kServiceUrlText);
}

std::optional<std::string> last_main_url() {
  std::lock_guard lock(g_last_main_url_mutex);
  return g_last_main_url;
}

void set_last_main_url(std::optional<std::string> url) {
  std::lock_guard lock(g_last_main_url_mutex);
  g_last_main_url = std::move(url);
}

void show_main_window(Shell& shell, const std::optional<std::string>& url) {
  if (auto app = shell.managed().get<AppState>(); app && app->site_data_leaving && !shell.has_window(kMainLabel)) {
    app->after_site_data.push_back([&shell, url] { show_main_window(shell, url); });
    return;
  }
  set_dock_visible(shell, true);
  if (shell.has_window(kMainLabel)) {
    shell.show_window(kMainLabel);
    if (url) {
      arm_load_watchdog(shell, *url);
      (void)shell.navigate(kMainLabel, *url);
    }
    return;
  }
  set_last_main_url(std::nullopt);
  g_main_shows_load_failure = false;
  std::string target = url ? *url : dashboard_url(main_service_url(shell));
  arm_load_watchdog(shell, target);
  WindowSpec spec{kMainLabel, target, kProductName, 1280, 840, 900, 600, main_user_agent(kVersion),
                  main_window_hooks(shell)};
  spec.notices = true;
  // The player cannot load cvmedia addresses; the page script hands it the loopback server's.
  if (auto video = shell.managed().get<video::VideoState>(); video && video->player_server)
    spec.page_script = media_player_script(video->player_server->port(), video->player_server->token());
  if (auto ok = shell.create_window(spec); !ok) {
    log::error(log::kApp, "main window failed: {}", ok.error());
    return;
  }
  // Its own menu, where no panel shows the tray icon.
  set_main_window_menu(shell);
  shell.show_window(kMainLabel);
}

}  // namespace pellakin::desktop

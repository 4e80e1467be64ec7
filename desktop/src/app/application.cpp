#include "desktop/src/app/application.hpp"

#include "base/process/self.hpp"

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/app/app_events.hpp"
#include "desktop/src/app/app_menu.hpp"
#include "desktop/src/app/app_setup.hpp"
#include "desktop/src/app/single_copy.hpp"
#include "desktop/src/commands/hub.hpp"
#include "desktop/src/app/embedded_pages.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/window/media_scheme_gate.hpp"
#include "desktop/src/platform/app_folders.hpp"
#include "desktop/src/app/shortcut_actions.hpp"
#include "desktop/src/tray/tray_actions.hpp"
#include "desktop/src/update/update_install.hpp"

namespace pellakin::desktop {

int run_app(const std::vector<std::string>& argv, const ShellFactory& make_shell,
            std::function<void(Shell&)> after_setup) {
  // Read now, while it names the file: once an upgrade replaced it the link reads "... (deleted)",
  // and Start at login and the update's restart need the path.
  (void)process::current_exe();
  // Before the log opens: a copy that finds its folders held ends having written nothing.
  auto already_running = claim_program_folders();
  log::install_from_environment(LogFile::open(already_running ? std::nullopt : app_log_folder()));
  auto shell = make_shell();
  ShellHandlers handlers;
  handlers.already_running = std::move(already_running);
  handlers.await_folders = [] {
    if (!await_program_folders(kEndingCopyWait)) return false;
    log::use_file(LogFile::open(app_log_folder()));
    return true;
  };
  handlers.handover_wait = kEndingCopyWait;
  handlers.second_instance = on_second_instance;
  auto hub = std::make_shared<const CommandHub>();
  handlers.invoke = [hub](Shell& s, InvokeCall call) { return hub->dispatch(s, std::move(call)); };
  handlers.setup = [argv, after_setup = std::move(after_setup)](Shell& s) {
    auto ready = app_setup(s, argv);
    if (!ready) log::error(log::kApp, "could not start: {}", ready.error());
    if (ready && after_setup) after_setup(s);
    return ready;
  };
  handlers.window_event = window_event_handler;
  handlers.run_event = run_event_handler;
  handlers.app_menu = build_app_menu();
  handlers.menu_event = main_reload_handler;
  handlers.shortcut = global_shortcut_handler;
  handlers.tray_click = toggle_tray_window;
  handlers.tray_menu_event = tray_menu_handler;
  handlers.media_request = media_scheme_handler;
  AppContext context = build_app_context_on_big_stack(embedded_pages());
  int status = shell->run(context.shell_identity(), argv, std::move(handlers));
  // An installed update starts in this process's place now that the exit has run.
  if (auto failed = update::restart_if_installed()) log::error(log::kUpdate, "update: {}", *failed);
  // Tasks still running on the runtime may no longer reach the shell.
  shell->main_thread_link()->detach();
  // The application's state ends here; the shell itself lives on until the process ends, which
  // its caller does next: a thread still at work (a warning dialog, a switch of agents) may hold
  // the shell and then finds no state in it, never freed memory.
  shell->managed().clear();
  static std::vector<Shell*> outliving;
  outliving.push_back(shell.release());
  return status;
}

}  // namespace pellakin::desktop

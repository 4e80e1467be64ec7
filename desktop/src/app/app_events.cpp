#include "desktop/src/app/app_events.hpp"

#include <algorithm>

#include "desktop/src/app/app_state.hpp"

#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/platform/keychain.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop {

namespace {

// A copy whose setup failed shows only why, until that is read: a window of it would answer none
// of its commands.
bool set_up(Shell& shell) { return shell.managed().get<AppState>() != nullptr; }

}  // namespace

void run_exit_sequence(Shell& shell) {
  // A keyring prompt raised for this program would otherwise stay on screen after it.
  system_keychain()->dismiss_prompts();
  if (auto state = shell.managed().get<tracker::TimeState>(); state && state->tracker) {
    tracker::TrackerMsg::Stop stop;
    auto answered = stop.reply.get_future();
    if (tracker::send_tracker_message(state->tracker->commands, tracker::TrackerMsg{std::move(stop)})) {
      bool in_time = answered.wait_for(kTrackerStopWait) == std::future_status::ready;
      log::debug(log::kApp, "{}", in_time ? "exit: tracker stopped" : "exit: tracker did not answer in time");
    }
    std::lock_guard lock(state->tracker->thread_mutex);
    // Detached, never joined: it ends with the process.
    if (state->tracker->thread) {
      pthread_detach(*state->tracker->thread);
      state->tracker->thread.reset();
    }
  }
  // A render under way ends with the program, and what it had not finished goes with it.
  if (auto video = shell.managed().get<video::VideoState>()) video->render_in_flight->end_at_exit();
  if (auto supervisor = shell.managed().get<runner::EngineSupervisor>()) {
    supervisor->shutdown_engine();
    log::debug(log::kApp, "exit: engine stopped");
  }
}

RunVerdict run_event_handler(Shell& shell, const RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::exit_requested:
      return event.exit_code ? RunVerdict::go_on : RunVerdict::prevent_exit;
    case RunEvent::Kind::exit:
      run_exit_sequence(shell);
      break;
    case RunEvent::Kind::reopen:
      if (set_up(shell)) show_main_window(shell);
      break;
    case RunEvent::Kind::tray_hidden:
      // With the window closed too (the panel went, or a hidden start found none) nothing of the
      // program would be in reach: the window comes, and its close then quits while no panel
      // shows the icon.
      if (set_up(shell) && !shell.has_window(kMainLabel)) {
        log::info(log::kApp, "{}",
                  event.panel_went ? "the panel showing the tray icon went while the main window was closed: showing it"
                                   : "started hidden, but no panel shows the tray icon: showing the main window");
        show_main_window(shell);
      }
      break;
    case RunEvent::Kind::ready:
      break;
  }
  return RunVerdict::go_on;
}

void window_event_handler(Shell& shell, const std::string& label, const WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::focus_lost) {
    if (label == "tray") {
      g_tray_closed_at = monotonic_ms();
      shell.destroy_window(label);
    } else if (label == "capture" && std::max<int64_t>(0, monotonic_ms() - g_capture_opened_at.load()) > 400) {
      shell.destroy_window(label);
    }
  } else if (event.kind == WindowEvent::Kind::close_requested && label == kMainLabel) {
    // Kept running with no icon a panel shows, the program would have no Quit and no way back
    // but a second start while its tracking goes on unseen: the close quits it instead.
    if (!shell.tray_icon_shown()) {
      log::info(log::kApp, "main window closed while no panel shows the tray icon: quitting");
      shell.exit(0);
    }
  } else if (event.kind == WindowEvent::Kind::destroyed && label == kMainLabel) {
    set_dock_visible(shell, false);
  }
}

void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string&) {
  if (!set_up(shell)) {
    log::info(log::kApp, "second launch: this copy could not start, its reason stays on the screen");
    return;
  }
  // A start at login asks for no window: one made twice (two autostart entries, a login after a
  // session restore) leaves this copy as it is, unless nothing of it would be in reach.
  const bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
  if (hidden && (shell.tray_icon_shown() || shell.has_window(kMainLabel))) {
    log::info(log::kApp, "second launch with --hidden: already running, no window asked for");
    return;
  }
  log::info(log::kApp, "second launch: showing the main window");
  show_main_window(shell);
}

void emit_to_tray_and_capture(Shell& shell, const std::string& name) {
  for (const char* label : {"tray", "capture"})
    if (shell.has_window(label)) shell.emit_to_window(label, name, Json(nullptr));
}

}  // namespace pellakin::desktop

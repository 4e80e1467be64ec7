#include "desktop/src/shortcut_actions.hpp"

#include "desktop/src/log.hpp"
#include "desktop/src/quick_capture_window.hpp"
#include "desktop/src/timecmds/focus_commands.hpp"
#include "desktop/src/video_capture_recording.hpp"

namespace pellakin::desktop {

void global_shortcut_handler(Shell& shell, const ShortcutEvent& event) {
  if (!event.ctrl || !event.alt || event.shift || event.super) return;
  if (!event.pressed && event.key != "d") return;
  if (event.key == "space") {
    open_quick_capture(shell);
    return;
  }
  if (event.key == "f") {
    timecmds::start_focus_shortcut_task(shell);
    return;
  }
  if (event.pressed && event.key == "r") {
    spawn_recording_hotkey_action(shell, false);
    return;
  }
  if (event.pressed && event.key == "p") {
    spawn_pause_resume(shell);
    return;
  }
  // Dictation (d) and the voice note (v) belong to the voice recorder, which this program does
  // not run yet.
  if (event.key == "d" || event.key == "v")
    log::debug(log::kApp, "shortcut ctrl+alt+{}: not available yet", event.key);
}

}  // namespace pellakin::desktop

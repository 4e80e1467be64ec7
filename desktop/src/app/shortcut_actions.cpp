#include "desktop/src/app/shortcut_actions.hpp"

#include "desktop/src/window/quick_capture_window.hpp"
#include "desktop/src/commands/time_focus.hpp"
#include "desktop/src/commands/video_recording.hpp"
#include "desktop/src/voice/voice_control.hpp"

namespace pellakin::desktop {

void global_shortcut_handler(Shell& shell, const ShortcutEvent& event) {
  if (!event.ctrl || !event.alt || event.shift || event.super) return;
  if (!event.pressed && event.key != "d") return;
  if (event.key == "space") {
    open_quick_capture(shell);
    return;
  }
  if (event.key == "f") {
    start_focus_shortcut_task(shell);
    return;
  }
  if (event.key == "v") {
    voice::start_voice_note_shortcut_task(shell);
    return;
  }
  if (event.key == "d") {
    voice::start_dictation_shortcut_task(shell, event.pressed);
    return;
  }
  if (event.key == "r") {
    spawn_recording_hotkey_action(shell, false);
    return;
  }
  if (event.key == "p") {
    spawn_pause_resume(shell);
    return;
  }
}

}  // namespace pellakin::desktop

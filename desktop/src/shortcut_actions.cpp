#include "desktop/src/shortcut_actions.hpp"

#include "desktop/src/log.hpp"
#include "desktop/src/quick_capture_window.hpp"

namespace pellakin::desktop {

void global_shortcut_handler(Shell& shell, const ShortcutEvent& event) {
  if (!event.ctrl || !event.alt || event.shift || event.super) return;
  if (!event.pressed && event.key != "d") return;
  if (event.key == "space") {
    open_quick_capture(shell);
    return;
  }
  // Dictation (d), the voice note (v), focus (f) and the recording keys (r, p) belong to the
  // recorder and the focus session, which this program does not run yet.
  if (event.key == "d" || event.key == "v" || event.key == "f" || event.key == "r" || event.key == "p")
    log::debug(log::kApp, "shortcut ctrl+alt+{}: not available yet", event.key);
}

}  // namespace pellakin::desktop

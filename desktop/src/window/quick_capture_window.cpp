#include "desktop/src/window/quick_capture_window.hpp"

#include "desktop/src/app/app_events.hpp"
#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {

void open_quick_capture(Shell& shell) {
  if (shell.has_window("capture")) {
    shell.show_window("capture");
    return;
  }
  g_capture_opened_at = monotonic_ms();
  WindowSpec spec;
  spec.label = "capture";
  spec.url = app_page_url("/capture.html");
  spec.title = "Quick capture";
  spec.width = 520;
  spec.height = 230;
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.centered = true;
  if (auto ok = shell.create_window(spec); !ok) {
    log::error(log::kApp, "capture window failed: {}", ok.error());
    return;
  }
  shell.show_window("capture");
}

}  // namespace pellakin::desktop

// corvessa-capture-window: the desktop program on its GTK shell that opens the Quick capture
// window twice right after its setup, as the tray and the shortcut would. Built with the tests
// only; takes the program's own arguments.
#include "base/core/leave.hpp"
#include "desktop/src/app/application.hpp"
#include "desktop/src/platform/gtk_shell.hpp"
#include "desktop/src/window/quick_capture_window.hpp"
#include "desktop/testing/test_programs.hpp"

namespace corvessa_capture_window {

int run(int argc, char** argv) {
  using namespace pellakin::desktop;
  auto open_twice = [](Shell& shell) {
    open_quick_capture(shell);
    open_quick_capture(shell);
  };
  pellakin::leave_process(run_app(std::vector<std::string>(argv, argv + argc), make_gtk_shell, open_twice));
}

}  // namespace corvessa_capture_window

// corvessa-confirm-dialog: the desktop program on its GTK shell that asks, right after its setup,
// to confirm an area recording with the microphone, and prints the outcome ("confirmed" or the
// refusal's text) on standard output. Built with the tests only; takes the program's own arguments.
#include <cstdio>

#include "base/core/leave.hpp"
#include "desktop/src/app/application.hpp"
#include "desktop/src/platform/gtk_shell.hpp"
#include "desktop/src/window/recording_confirm.hpp"
#include "desktop/testing/test_programs.hpp"

namespace corvessa_confirm_dialog {
namespace {

pellakin::rt::Task<void> ask_and_print(pellakin::desktop::Shell* shell) {
  using namespace pellakin::desktop;
  auto asking = confirm_recording(*shell, ScreenRecordingSubject{RecordingSourceKind::area, true, false, false});
  auto outcome = co_await std::move(asking);
  std::printf("%s\n", outcome ? "confirmed" : outcome.error().c_str());
  std::fflush(stdout);
}

}  // namespace

int run(int argc, char** argv) {
  using namespace pellakin::desktop;
  auto ask = [](Shell& shell) { pellakin::rt::spawn(ask_and_print(&shell)); };
  pellakin::leave_process(run_app(std::vector<std::string>(argv, argv + argc), make_gtk_shell, ask));
}

}  // namespace corvessa_confirm_dialog

// corvessa-desktop-gtk-engine: the desktop program on its GTK shell with the engine program
// given by "--engine-program PATH" (the scripted runner). Built with the tests only.
#include <signal.h>
#include <sys/stat.h>

#include "base/core/leave.hpp"
#include "desktop/src/app.hpp"
#include "desktop/src/platform/gtk_shell.hpp"
#include "desktop/src/runner_launch.hpp"
#include "desktop/src/voice/transcribe_helpers.hpp"

int main(int argc, char** argv) {
  using namespace pellakin::desktop;
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (auto engine = voice::flag_value(std::vector<std::string>(args.begin() + 1, args.end()), "--engine-program"))
    set_engine_program_override(*engine);
  pellakin::leave_process(run_app(args, make_gtk_shell));
}

// The process entry of corvessa-desktop.
#include <signal.h>
#include <sys/stat.h>

#include "base/core/leave.hpp"
#include "desktop/src/platform/gtk_shell.hpp"
#include "desktop/src/app/side_modes.hpp"
#include "desktop/src/app/usage.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto answered = pellakin::desktop::answer_usage_words(args, stdout, stderr)) return *answered;
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  // Runtime threads may still be inside tasks (the update check, say): no static destructors.
  pellakin::leave_process(pellakin::desktop::run_main(argc, argv, pellakin::desktop::make_gtk_shell));
}

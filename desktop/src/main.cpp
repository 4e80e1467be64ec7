// The process entry of corvessa-desktop.
#include <signal.h>
#include <sys/stat.h>

#include "desktop/src/platform/gtk_shell.hpp"
#include "desktop/src/side_modes.hpp"

int main(int argc, char** argv) {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  return pellakin::desktop::run_main(argc, argv, pellakin::desktop::make_gtk_shell);
}

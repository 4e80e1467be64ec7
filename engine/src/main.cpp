#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/src/entry/entry.hpp"

namespace {

// A Ctrl-C while `serve` is still being loaded waits for its watch, as one during the entry does:
// the static initialisers take milliseconds, and SIGINT's default action would end the process
// without a word. Run before them, and before the sanitizers' runtime is up: nothing here is
// instrumented, nor calls what is.
[[gnu::no_sanitize("address", "undefined", "thread")]] void hold_stops_while_serve_loads(int argc, char** argv, char**) {
  if (argc < 2 || !argv || !argv[1]) return;
  const char* word = argv[1];
  const char serve[] = "serve";
  for (int i = 0; i < 6; ++i)
    if (word[i] != serve[i]) return;
  // The kernel's own call: the C library's (and the sanitizers' interceptors of it) would start
  // the sanitizers' runtime first.
  const unsigned long stops = (1UL << (SIGINT - 1)) | (1UL << (SIGTERM - 1));
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &stops, nullptr, sizeof stops);
}

}  // namespace

// Named for the link's ordering file (engine/CMakeLists.txt), which puts it ahead of the
// sanitizers' own entry: their start-up takes milliseconds of the loader's window.
extern "C" [[gnu::section(".preinit_array"), gnu::used]] void (*const pellakin_hold_stops_entry)(int, char**, char**) =
    hold_stops_while_serve_loads;

int main(int argc, char** argv) { pellakin::entry::engine_main(argc, argv); }

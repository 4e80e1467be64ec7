#include <signal.h>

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
  sigset_t stops;
  ::sigemptyset(&stops);
  ::sigaddset(&stops, SIGINT);
  ::sigaddset(&stops, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const hold_stops_entry)(int, char**, char**) =
    hold_stops_while_serve_loads;

}  // namespace

int main(int argc, char** argv) { pellakin::entry::engine_main(argc, argv); }

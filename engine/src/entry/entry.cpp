#include "engine/src/entry/entry.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>


#include "base/core/leave.hpp"
#include "base/process/process.hpp"
#include "base/process/self.hpp"
#include "engine/src/entry/modes.hpp"
#include "engine/src/serve/early_stop.hpp"
#include "engine/src/serve/serve_options.hpp"
#include "versions.hpp"

namespace pellakin::entry {

void server_only_exit() {
  std::fputs("pellakin: this is a server-only build (no desktop window); run `pellakin serve --help`\n", stderr);
  std::exit(2);
}

namespace {

// After the serve and call words (their usage): the others a person uses, then the modes that
// other programs start.
constexpr const char* more_usage =
    "       pellakin tailscale status|on|off|url   (short for `pellakin serve tailscale`)\n"
    "       pellakin decisions-set-key [--data-dir PATH]   (the key is read from stdin)\n"
    "       pellakin -V|--version\n"
    "       pellakin -h|--help|help\n"
    "\n"
    "Started by other programs, not by hand: runner (the desktop program's engine), mcp and hook\n"
    "(agent programs), runner-guard (the engine itself), keymap (computer use).\n"
    "This is a server-only build: it has no desktop window.\n";

// Everything the modes own is closed before they return.
[[noreturn]] void leave(int code) { leave_process(code); }

// Restarts once with the allocator's large cache off; the new image finds "0" and goes on.
void ensure_allocator_setting(int argc, char** argv) {
  if (!process::allocator_reads_large_cache()) return;
  const char* current = std::getenv("MallocLargeCache");
  if (current && std::strcmp(current, "0") == 0) return;
  auto exe = process::current_exe();
  if (!exe) return;
  std::vector<std::string> args(argv, argv + argc);
  std::string error = process::replace_process_image(*exe, args, "MallocLargeCache", "0");
  std::fprintf(stderr, "pellakin: could not restart with %s=0: %s\n", "MallocLargeCache", error.c_str());
}

}  // namespace

void engine_main(int argc, char** argv) {
  // The engine's own files are private; the programs it starts make the user's files as the
  // user's umask says (a project another user or a web server reads).
  process::set_children_umask(::umask(077));
  // A child that goes away while we write to its pipe must not end the engine.
  ::signal(SIGPIPE, SIG_IGN);
  // Nor a write past the file-size limit: it fails with its error, which the writer answers.
  ::signal(SIGXFSZ, SIG_IGN);

  std::string first = argc > 1 ? argv[1] : "";
  if (argc > 1 && (first == "-V" || first == "--version")) {
    std::printf("pellakin %s\n", engine_version);
    std::exit(0);
  }
  if (argc > 1 && (first == "-h" || first == "--help" || first == "help")) {
    std::printf("%s\n%s", serve::serve_usage, more_usage);
    std::exit(0);
  }
  // A Ctrl-C while `serve` starts waits for its watch, which answers it.
  if (first == "serve") serve::hold_early_stop();
  Args rest(argc > 2 ? argv + 2 : argv + argc, argv + argc);
  if (argc > 1 && first == "runner-guard") {
    leave(runner_guard_main(rest));
  }
  // The agent program shows whatever a hook writes on standard error, even a failed restart.
  if (argc > 1 && first == "hook") silence_standard_error();
  ensure_allocator_setting(argc, argv);

  if (argc < 2) server_only_exit();
  if (first == "mcp") leave(mcp_main(rest));
  if (first == "hook") {
    hook_main(rest);
    leave(0);
  }
  if (first == "serve") leave(serve_main(rest));
  if (first == "call") leave(call_main(rest));
  if (first == "runner") leave(runner_main(rest));
  if (first == "keymap") leave(keymap_main(rest));
  if (first == "selftest") {
    std::fputs("pellakin: `selftest` opens the desktop window; it is not in a server-only build\n", stderr);
    std::exit(2);
  }
  if (first == "tailscale") leave(tailscale_command(rest));
  if (first == "decisions-set-key") leave(decisions_set_key_main(rest));
  server_only_exit();
}

}  // namespace pellakin::entry

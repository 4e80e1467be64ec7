#include "engine/src/entry/entry.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <string_view>


#include "base/core/leave.hpp"
#include "base/process/process.hpp"
#include "base/process/self.hpp"
#include "base/text/near_names.hpp"
#include "engine/src/entry/modes.hpp"
#include "engine/src/serve/early_stop.hpp"
#include "engine/src/serve/serve_options.hpp"
#include "versions.hpp"

namespace pellakin::entry {

void server_only_exit(std::string_view word) {
  std::fputs("pellakin: this is a server-only build (no desktop window); run `pellakin serve --help`\n", stderr);
  // The words a person types; the modes other programs start are not offered.
  static constexpr std::string_view kPersonWords[] = {"serve",  "call",   "tailscale", "decisions-set-key",
                                                      "help",   "--help", "--version"};
  const std::string near = text::near_names(word, kPersonWords);
  if (!word.empty())
    std::fprintf(stderr, "Unknown mode: %.*s (%s`pellakin --help` lists them)\n", static_cast<int>(word.size()),
                 word.data(), near.empty() ? "" : ("did you mean " + near + "? ").c_str());
  std::exit(2);
}

namespace {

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

int selftest_refused(const Args&) {
  std::fputs("pellakin: `selftest` opens the desktop window; it is not in a server-only build\n", stderr);
  return 2;
}

int hook_mode(const Args& args) {
  hook_main(args);
  return 0;
}

// When a mode starts: before the allocator restart (the engine's own guard, which must stay the
// process its parent started), or after it.
enum class Start : uint8_t { at_once, after_restart };

struct Mode {
  std::string_view word;
  int (*run)(const Args&);
  Start start = Start::after_restart;
  // The help's line for a word a person uses; empty for a mode other programs start.
  std::string_view usage = {};
  // For a mode other programs start: which.
  std::string_view started_by = {};
  // The answer to `--help` or `-h` of a mode that reads no options of its own.
  std::string_view help = {};
};

// Every mode, in the order the help names them. `serve` and `call` have their usage in
// serve_usage.
constexpr Mode kModes[] = {
    {"serve", serve_main},
    {"call", call_main},
    {"tailscale", tailscale_command, Start::after_restart,
     "pellakin tailscale status|on|off|url   (short for `pellakin serve tailscale`)"},
    {"decisions-set-key", decisions_set_key_main, Start::after_restart,
     "pellakin decisions-set-key [--data-dir PATH]   (the key is read from stdin)"},
    {"runner", runner_main, Start::after_restart, {}, "the desktop program's engine"},
    {"mcp", mcp_main, Start::after_restart, {}, "agent programs"},
    {"hook", hook_mode, Start::after_restart, {}, "agent programs",
     "usage: pellakin hook check   (agent programs run it around their tools: the tool's event on stdin, the answer "
     "on stdout)"},
    {"runner-guard", runner_guard_main, Start::at_once, {}, "the engine itself",
     "usage: pellakin runner-guard   (the engine starts it: it ends the engine's child process groups once the "
     "engine is gone)"},
    {"keymap", keymap_main, Start::after_restart, {}, "computer use",
     "usage: pellakin keymap   (the X display's keyboard layout, one key a line)"},
    {"selftest", selftest_refused},
};

const Mode* find_mode(std::string_view word) {
  for (const auto& mode : kModes)
    if (mode.word == word) return &mode;
  return nullptr;
}

std::string help_text() {
  std::string out = serve::serve_usage() + "\n";
  for (const auto& mode : kModes)
    if (!mode.usage.empty()) out += fmt::format("       {}\n", mode.usage);
  out += "       pellakin -V|--version\n       pellakin -h|--help|help\n\nStarted by other programs, not by hand:\n";
  for (const auto& mode : kModes)
    if (!mode.started_by.empty()) out += fmt::format("  {:<14}{}\n", mode.word, mode.started_by);
  out += "This is a server-only build: it has no desktop window.\n";
  return out;
}

}  // namespace

void engine_main(int argc, char** argv) {
  process::keep_freed_memory_for_reuse();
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
    std::fputs(help_text().c_str(), stdout);
    std::exit(0);
  }
  // A Ctrl-C while `serve` starts waits for its watch, which answers it.
  if (first == "serve") serve::hold_early_stop();
  Args rest(argc > 2 ? argv + 2 : argv + argc, argv + argc);
  const Mode* mode = argc > 1 ? find_mode(first) : nullptr;
  // Asked by a person: these modes would otherwise wait on stdin or need a display.
  const bool help_asked = std::ranges::any_of(rest, [](const std::string& a) { return a == "-h" || a == "--help"; });
  if (mode && !mode->help.empty() && help_asked) {
    std::printf("%.*s\n", static_cast<int>(mode->help.size()), mode->help.data());
    std::exit(0);
  }
  if (mode && mode->start == Start::at_once) leave(mode->run(rest));
  // The agent program shows whatever a hook writes on standard error, even a failed restart.
  if (first == "hook") silence_standard_error();
  ensure_allocator_setting(argc, argv);
  if (!mode) server_only_exit(first);
  leave(mode->run(rest));
}

}  // namespace pellakin::entry

// corvessa-desktop over the scripted shell, for tests: the program's own entry with the shell
// taking requests on --script-socket PATH. `--script-tracker silent` makes the tracker a
// stand-in that never answers its stop.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <future>
#include <vector>

#include "base/core/leave.hpp"
#include "desktop/src/side_modes.hpp"
#include "desktop/src/update/update_state.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"
#include "desktop/src/voice/transcribe_helpers.hpp"
#include "desktop/testing/script_shell.hpp"

int main(int argc, char** argv) {
  using namespace pellakin::desktop;
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto socket = voice::flag_value(args, "--script-socket");
  if (voice::flag_value(args, "--script-tracker") == "silent") {
    tracker::set_tracker_loop([](tracker::TrackerInbox& inbox) {
      std::vector<tracker::TrackerMessage> held;  // replies kept unanswered
      while (auto message = inbox.receive()) held.push_back(std::move(*message));
    });
  }
  // Test-only update settings: "--update-delays FIRST_MS,EVERY_MS", "--update-pubkey FILE".
  update::UpdaterOverrides overrides;
  if (auto delays = voice::flag_value(args, "--update-delays")) {
    auto comma = delays->find(',');
    overrides.first_delay = std::chrono::milliseconds(std::stoll(delays->substr(0, comma)));
    if (comma != std::string::npos) overrides.every_delay = std::chrono::milliseconds(std::stoll(delays->substr(comma + 1)));
  }
  if (auto key_file = voice::flag_value(args, "--update-pubkey")) {
    std::ifstream in(*key_file);
    overrides.public_key = std::string(std::istreambuf_iterator<char>(in), {});
  }
  update::set_updater_overrides(std::move(overrides));
  pellakin::leave_process(run_main(argc, argv, [socket]() -> std::unique_ptr<Shell> {
    if (!socket) {
      std::fputs("corvessa-desktop-scripted needs --script-socket PATH\n", stderr);
      std::exit(2);
    }
    return std::make_unique<testing::ScriptShell>(*socket);
  }));
}

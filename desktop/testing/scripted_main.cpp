// corvessa-desktop over the scripted shell, for tests: the program's own entry with the shell
// taking requests on --script-socket PATH. `--script-tracker silent` makes the tracker a
// stand-in that never answers its stop; `--tracker-flush-ms N` writes staged activity after N ms.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <future>
#include <vector>

#include "base/core/leave.hpp"
#include "desktop/src/side_modes.hpp"
#include "desktop/src/update/update_state.hpp"
#include "desktop/src/tracker/engine/tracker_engine.hpp"
#include "desktop/src/video/backup/backup_worker.hpp"
#include "desktop/src/video/tools.hpp"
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
      std::vector<tracker::TrackerMsg> held;  // replies kept unanswered
      for (;;) {
        auto outcome = inbox.receive();
        auto* message = std::get_if<tracker::TrackerMsg>(&outcome);
        if (!message) return;
        held.push_back(std::move(*message));
      }
    });
  }
  if (auto flush = voice::flag_value(args, "--tracker-flush-ms")) tracker::set_tracker_flush_delay(std::stoull(*flush));
  if (auto upkeep = voice::flag_value(args, "--tracker-upkeep-ms")) {
    const uint64_t first = std::stoull(*upkeep);
    tracker::set_tracker_upkeep_delays(first, first);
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
  // Test-only: recording backups upload to a loopback fake of Google's resumable endpoint.
  if (const char* prefix = std::getenv("CORVESSA_TEST_DRIVE_PREFIX"); prefix && *prefix) {
    if (!video::set_test_drive_prefix(prefix)) {
      std::fprintf(stderr, "CORVESSA_TEST_DRIVE_PREFIX must be http://127.0.0.1:<port>/...\n");
      return 2;
    }
  }
  // Test-only: "--tool-folders A:B" are the only system folders searched for ffmpeg and ffprobe.
  if (auto folders = voice::flag_value(args, "--tool-folders")) {
    auto tools = video::default_tool_settings();
    tools.system_folders.clear();
    for (std::size_t at = 0; at <= folders->size();) {
      auto colon = std::min(folders->find(':', at), folders->size());
      if (colon > at) tools.system_folders.emplace_back(folders->substr(at, colon - at));
      at = colon + 1;
    }
    video::set_tool_settings(std::move(tools));
  }
  // Test-only: "--script-shortcuts on" lets global shortcuts register, like a session under X11.
  const bool shortcuts = voice::flag_value(args, "--script-shortcuts") == "on";
  pellakin::leave_process(run_main(argc, argv, [socket, shortcuts]() -> std::unique_ptr<Shell> {
    if (!socket) {
      std::fputs("corvessa-desktop-scripted needs --script-socket PATH\n", stderr);
      std::exit(2);
    }
    return std::make_unique<testing::ScriptShell>(*socket, shortcuts);
  }));
}

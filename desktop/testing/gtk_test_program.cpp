// corvessa-gtk-test: the desktop program on its GTK shell with test-only options. "--engine-program
// PATH" is the engine child (the scripted runner); "--tray-tab TAB" opens the tray window on TAB
// right after the setup, and "--tray-click TEXT" then clicks the first enabled button of the page
// whose text is TEXT, once, as soon as the page shows one. "--voice-status-file PATH" keeps the
// voice status there, as `voice_status` answers it, rewritten every 100 ms; "--transcribe" and
// "--accessibility-reader" are the program's side processes; "--commands-on-stdin" reads lines
// "COMMAND {args}" and calls each as the main window's page would, printing "answer {reply}";
// "--recording-part-ms N" is a tutorial recording's part length, "--recording-part-wait-ms N" a
// part switch's wait for each of its events. Built with the tests only.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/core/leave.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "desktop/src/app/application.hpp"
#include "desktop/src/commands/hub.hpp"
#include "desktop/src/commands/video_recording.hpp"
#include "desktop/src/platform/accessibility_reader_mode.hpp"
#include "desktop/src/platform/accessibility_reader_wire.hpp"
#include "desktop/src/platform/gtk_shell.hpp"
#include "desktop/src/platform/paste_helpers.hpp"
#include "desktop/src/app/runner_launch.hpp"
#include "desktop/src/tray/tray_window.hpp"
#include "desktop/src/speech/transcribe_helpers.hpp"
#include "desktop/src/voice/voice_status.hpp"
#include "desktop/src/speech/voice_transcribe_mode.hpp"
#include "desktop/testing/test_programs.hpp"

namespace corvessa_gtk_test {

int run(int argc, char** argv) {
  using namespace pellakin;
  using namespace pellakin::desktop;
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  const std::vector<std::string> flags(args.begin() + 1, args.end());
  if (std::find(flags.begin(), flags.end(), "--transcribe") != flags.end()) leave_process(speech::run_voice_transcribe(flags));
  if (std::ranges::find(flags, platform::kAccessibilityReaderFlag) != flags.end())
    leave_process(platform::run_accessibility_reader_mode());
  if (auto engine = speech::flag_value(flags, "--engine-program")) set_engine_program_override(*engine);
  const auto status_file = speech::flag_value(flags, "--voice-status-file");
  const auto tab = speech::flag_value(flags, "--tray-tab");
  const auto click = speech::flag_value(flags, "--tray-click");
  set_recording_timings_from_flags(flags);
  const bool commands = std::ranges::find(flags, "--commands-on-stdin") != flags.end();
  auto open_tab = [tab, click, status_file, commands](Shell& shell) {
    if (status_file) {
      std::thread([voice_state = shell.managed().get<voice::VoiceState>(), path = *status_file] {
        while (voice_state) {
          const auto status = voice::voice_status_json(voice::voice_models_status(*voice_state, &keyboard_input_trusted));
          (void)fs::write_file_atomic(path, json::write(status));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }).detach();
    }
    if (commands) {
      std::thread([link = shell.main_thread_link(), target = &shell] {
        static std::mutex print;
        std::shared_ptr<const CommandHub> hub = std::make_shared<const CommandHub>();
        for (std::string line; std::getline(std::cin, line);) {
          const auto space = line.find(' ');
          auto args = json::parse(space == std::string::npos ? "{}" : line.substr(space + 1));
          InvokeCall call{"main", line.substr(0, space), args ? *args : Json::object(),
                          ReplyChannel([](Result<Json> reply) {
                            const Json out = reply ? Json{{"ok", true}, {"value", *reply}}
                                                   : Json{{"ok", false}, {"error", reply.error()}};
                            std::lock_guard lock(print);
                            std::printf("answer %s\n", json::write(out).c_str());
                            std::fflush(stdout);
                          })};
          if (!link->post([hub, target, call = std::move(call)]() mutable { hub->dispatch(*target, std::move(call)); }))
            return;
        }
      }).detach();
    }
    if (!tab) return;
    open_tray_window(shell, IconRect{1280, 0, 0, 0, true}, tab);
    if (!click) return;
    const std::string script =
        "(() => { if (window.__probeClicked) return; const b = [...document.querySelectorAll('button')].find((x) => "
        "x.textContent.trim() === " +
        json::write(Json(*click)) + " && !x.disabled); if (b) { window.__probeClicked = true; b.click(); } })()";
    std::thread([link = shell.main_thread_link(), target = &shell, script] {
      for (int tries = 0; tries < 240; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!link->post([target, script] { (void)target->run_script("tray", script); })) return;
      }
    }).detach();
  };
  leave_process(run_app(args, make_gtk_shell, open_tab));
}

}  // namespace corvessa_gtk_test

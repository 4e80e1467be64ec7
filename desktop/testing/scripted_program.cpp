// corvessa-desktop over the scripted shell, for tests: the program's own entry with the shell
// taking requests on --script-socket PATH. `--script-tracker silent` makes the tracker a
// stand-in that never answers its stop, `--script-tracker record` one that logs what it is
// sent; `--tracker-flush-ms N` writes staged activity after N ms, `--tracker-ingest-ms N` reads the
// coding assistants' logs first after N ms.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <fstream>
#include <iterator>
#include <future>
#include <vector>

#include "base/core/leave.hpp"
#include "desktop/src/account/notification_poller.hpp"
#include "desktop/src/app/runner_launch.hpp"
#include "desktop/src/app/side_modes.hpp"
#include "desktop/src/tracker/service_sync/support_presence.hpp"
#include "desktop/src/update/update_state.hpp"
#include "desktop/src/tracker/sampler/tracker_engine.hpp"
#include "desktop/src/video/backup/backup_worker.hpp"
#include "desktop/src/video/tools.hpp"
#include "desktop/src/commands/video_recording.hpp"
#include "desktop/src/commands/video_capture.hpp"
#include "desktop/src/speech/transcriber_process.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/transcribe_helpers.hpp"
#include "desktop/testing/script_shell.hpp"
#include "desktop/testing/scripted_face_detector.hpp"
#include "desktop/testing/test_programs.hpp"

namespace corvessa_desktop_scripted {

int run(int argc, char** argv) {
  using namespace pellakin::desktop;
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto socket = speech::flag_value(args, "--script-socket");
  if (auto engine = speech::flag_value(args, "--engine-program")) set_engine_program_override(*engine);
  if (speech::flag_value(args, "--script-tracker") == "silent") {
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
  if (speech::flag_value(args, "--script-tracker") == "record") {
    // Each message's kind goes to the log file, one line each; FocusStop is answered with the
    // outcome "MINUTES,NUDGES" when one is given, else held unanswered.
    auto log_path = speech::flag_value(args, "--script-tracker-log").value_or("/dev/null");
    std::optional<tracker::FocusOutcome> outcome;
    if (auto given = speech::flag_value(args, "--script-tracker-outcome")) {
      const auto comma = given->find(',');
      outcome = tracker::FocusOutcome{true, std::stoull(given->substr(0, comma)),
                                      static_cast<uint32_t>(std::stoul(given->substr(comma + 1)))};
    }
    tracker::set_tracker_loop([log_path, outcome](tracker::TrackerInbox& inbox) {
      std::vector<tracker::TrackerMsg> held;
      for (;;) {
        auto received = inbox.receive();
        auto* message = std::get_if<tracker::TrackerMsg>(&received);
        if (!message) return;
        std::string line;
        bool stop = false;
        std::visit(
            [&](auto& body) {
              using T = std::decay_t<decltype(body)>;
              if constexpr (std::is_same_v<T, tracker::TrackerMsg::Settings>) line = "Settings";
              else if constexpr (std::is_same_v<T, tracker::TrackerMsg::FocusStart>)
                line = "FocusStart " + std::to_string(body.planned_min);
              else if constexpr (std::is_same_v<T, tracker::TrackerMsg::FocusStop>) {
                // Logged before the answer, so the log is complete once the caller has it.
                std::ofstream(log_path, std::ios::app) << "FocusStop " << (body.completed ? "completed" : "abandoned") << "\n";
                if (outcome) body.reply.set_value(*outcome);
              } else if constexpr (std::is_same_v<T, tracker::TrackerMsg::Stop>) {
                body.reply.set_value();
                stop = true;
              } else
                line = "other";
            },
            message->body);
        if (stop) return;
        if (!line.empty()) std::ofstream(log_path, std::ios::app) << line << "\n";
        held.push_back(std::move(*message));
      }
    });
  }
  if (auto period = speech::flag_value(args, "--presence-period-ms"))
    tracker::set_support_presence_period(std::chrono::milliseconds(std::stoll(*period)));
  if (auto flush = speech::flag_value(args, "--tracker-flush-ms")) tracker::set_tracker_flush_delay(std::stoull(*flush));
  if (auto upkeep = speech::flag_value(args, "--tracker-upkeep-ms")) {
    const uint64_t first = std::stoull(*upkeep);
    tracker::set_tracker_upkeep_delays(first, first);
  }
  if (auto ingest = speech::flag_value(args, "--tracker-ingest-ms")) tracker::set_tracker_ingest_delay(std::stoull(*ingest));
  if (auto every = speech::flag_value(args, "--tracker-sample-ms")) tracker::set_tracker_sample_period(std::stoull(*every));
  // Test-only update settings: "--update-delays FIRST_MS,EVERY_MS", "--update-pubkey FILE".
  update::UpdaterOverrides overrides;
  if (auto delays = speech::flag_value(args, "--update-delays")) {
    auto comma = delays->find(',');
    overrides.first_delay = std::chrono::milliseconds(std::stoll(delays->substr(0, comma)));
    if (comma != std::string::npos) overrides.every_delay = std::chrono::milliseconds(std::stoll(delays->substr(comma + 1)));
  }
  if (auto key_file = speech::flag_value(args, "--update-pubkey")) {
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
  if (auto folders = speech::flag_value(args, "--tool-folders")) {
    auto tools = video::default_tool_settings();
    tools.system_folders.clear();
    for (std::size_t at = 0; at <= folders->size();) {
      auto colon = std::min(folders->find(':', at), folders->size());
      if (colon > at) tools.system_folders.emplace_back(folders->substr(at, colon - at));
      at = colon + 1;
    }
    video::set_tool_settings(std::move(tools));
  }
  // Test-only: "--script-faces FILE" answers face boxes from a script (scripted_face_detector.hpp).
  if (auto faces = speech::flag_value(args, "--script-faces"))
    video::set_face_detector_maker(testing::ScriptedFaceDetector::maker(*faces));
  // Test-only: a scripted transcription helper, a model hub on this computer, and the limits
  // "--transcribe-limits VAD,SPEAKER,RUN,DIARIZE" in seconds.
  auto runs = speech::transcribe_run_settings();
  if (const char* helper = std::getenv("CORVESSA_TRANSCRIBE_HELPER"); helper && *helper) {
    std::fprintf(stderr, "test transcription helper: %s\n", helper);
    runs.helper = helper;
  }
  if (auto limits = speech::flag_value(args, "--transcribe-limits")) {
    uint64_t* fields[] = {&runs.vad_download_s, &runs.speaker_download_s, &runs.transcribe_s, &runs.diarize_s};
    std::size_t at = 0;
    for (auto* field : fields) {
      if (at > limits->size()) break;
      auto comma = std::min(limits->find(',', at), limits->size());
      *field = std::stoull(limits->substr(at, comma - at));
      at = comma + 1;
    }
  }
  speech::set_transcribe_run_settings(std::move(runs));
  // Test-only: a scripted program that resets capture permissions in place of the system's.
  if (const char* reset = std::getenv("CORVESSA_TEST_RESET_PROGRAM"); reset && *reset) {
    std::fprintf(stderr, "test permission reset program: %s\n", reset);
    set_permission_reset_program(reset);
  }
  if (const char* hub = std::getenv("CORVESSA_TEST_MODEL_HUB"); hub && *hub) {
    if (std::string_view(hub).starts_with("http://127.0.0.1:")) {
      std::fprintf(stderr, "test model hub: %s\n", hub);
      speech::set_model_hub_override(hub);
    } else {
      std::fprintf(stderr, "test model hub refused (only http://127.0.0.1:): %s\n", hub);
    }
  }
  // Test-only: "--poller-round-ms N" is the account poller's pause between rounds.
  if (auto round = speech::flag_value(args, "--poller-round-ms"))
    set_poller_timing(PollerTiming{std::chrono::milliseconds(std::stoll(*round)), {}});
  // Test-only: a tutorial recording's part length, ticker period and part switch wait
  // ("--recording-part-ms N", "--recording-tick-ms N", "--recording-part-wait-ms N").
  set_recording_timings_from_flags(args);
  // Test-only: "--script-shortcuts on" lets global shortcuts register, like a session under X11.
  const bool shortcuts = speech::flag_value(args, "--script-shortcuts") == "on";
  // Test-only: "--script-site-data silent" leaves the web views' removals unanswered from the start.
  const bool site_data_held = speech::flag_value(args, "--script-site-data") == "silent";
  pellakin::leave_process(run_main(argc, argv, [socket, shortcuts, site_data_held]() -> std::unique_ptr<Shell> {
    if (!socket) {
      std::fputs("corvessa-desktop-scripted needs --script-socket PATH\n", stderr);
      std::exit(2);
    }
    auto shell = std::make_unique<testing::ScriptShell>(*socket, shortcuts);
    if (site_data_held) shell->hold_site_data();
    return shell;
  }));
}

}  // namespace corvessa_desktop_scripted

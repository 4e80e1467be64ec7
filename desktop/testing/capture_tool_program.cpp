// corvessa-capture-tool: runs a tutorial recording's parts on the real back ends, for the
// end-to-end tests and by hand. Built with the tests only.
//   corvessa-capture-tool record-log --rect X,Y,W,H [--seconds N]
//     Prints "ready" on standard error once the tap and the accessibility watcher are set up; ends
//     after N seconds, or earlier when standard input is a pipe and it closes (how the tests end
//     it), and prints what the finishing step writes.
//   corvessa-capture-tool list
//     The displays and windows, each window with its privacy class.
//   corvessa-capture-tool record --root R --project P --source JSON [--mic] [--system] [--camera]
//                                [--hevc] --seconds N
//     Records, printing the status every 0.5 s, then finishes the stream and prints the parts.
//   corvessa-capture-tool --accessibility-reader
//     The accessibility reader that the tool's watcher starts, as the program's does.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include <csignal>

#include "base/fs/fd.hpp"
#include "desktop/src/platform/accessibility_reader.hpp"
#include "desktop/src/platform/accessibility_reader_mode.hpp"
#include "desktop/src/platform/accessibility_reader_wire.hpp"
#include "desktop/src/video/capture/x11_capture_content.hpp"
#include "desktop/src/video/capture/x11_screen_capture.hpp"
#include "desktop/src/video/capture/x11_recording_sources.hpp"
#include "desktop/src/video/capture/ax.hpp"
#include "desktop/src/video/capture/recording_log.hpp"
#include "desktop/src/video/capture/session_start.hpp"
#include "desktop/src/video/capture/sources.hpp"
#include "desktop/src/video/capture/status.hpp"
#include "desktop/src/video/capture/tap.hpp"
#include "desktop/src/video/store.hpp"
#include "desktop/testing/test_programs.hpp"

namespace corvessa_capture_tool {
namespace {

using namespace pellakin;
using namespace pellakin::desktop::video::capture;

std::optional<CaptureRect> parse_capture_rect(std::string_view text) {
  std::vector<double> parts;
  for (std::size_t pos = 0;;) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view field = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    double value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size() || !std::isfinite(value))
      return std::nullopt;
    parts.push_back(value);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (parts.size() != 4 || !(parts[2] > 0) || !(parts[3] > 0)) return std::nullopt;
  return CaptureRect{parts[0], parts[1], parts[2], parts[3]};
}

// Waits until `deadline` or until a piped standard input reaches its end.
void wait_for_end(std::chrono::steady_clock::time_point deadline) {
  struct stat st {};
  const bool piped = fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (!piped) {
      std::this_thread::sleep_until(deadline);
      return;
    }
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) > 0) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
    }
  }
}

int record_log(const std::string& rect_text, int seconds) {
  const auto rect = parse_capture_rect(rect_text);
  if (!rect) {
    std::cerr << "invalid rectangle: " << rect_text << " (expected X,Y,W,H with W and H above 0)\n";
    return 1;
  }
  auto log = std::make_shared<RecordingLog>();
  log->rect = *rect;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto tap = desktop::video::capture::make_x11_input_tap();
  auto cursors = desktop::video::capture::make_x11_cursor_source();
  std::promise<bool> ready;
  auto installed_future = ready.get_future();
  const RecordingClock clock = steady_recording_clock(std::chrono::steady_clock::now());
  std::thread thread(run_input_tap, std::move(ready), log, clock, stop, std::ref(*tap), std::ref(*cursors));
  const bool installed = installed_future.get();
  // The watcher runs only when the accessibility bus answers; it reads through this tool's own
  // accessibility reader, as the program does.
  auto ax_stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> ax_ready;
  auto ax_trusted_future = ax_ready.get_future();
  std::optional<AxContext> ax;
  std::thread ax_thread([&ax, &ax_ready, log, clock, ax_stop] {
    auto tree = desktop::platform::make_reader_ax_tree();
    const bool trusted = tree->trusted();
    ax_ready.set_value(trusted);
    if (!trusted) return;
    const AxSleep sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    ax = inspect_focused_window(log, clock, ax_stop, *tree, sleep);
  });
  const bool ax_trusted = ax_trusted_future.get();
  std::cerr << "ready" << std::endl;
  wait_for_end(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  stop->store(true);
  thread.join();
  ax_stop->store(true);
  ax_thread.join();
  Json events = Json::array();
  {
    std::lock_guard lock(log->mutex);
    for (const auto& e : log->events) events.push_back(log_event_json(e));
  }
  Json out = Json::object();
  out["events"] = std::move(events);
  out["eventsMissing"] = !installed;
  out["ax"] = ax ? ax_context_json(*ax) : Json();
  out["axMissing"] = !ax_trusted;
  std::cout << json::write(out) << std::endl;
  return 0;
}

const char* privacy_name(WindowPrivacy p) {
  switch (p) {
    case WindowPrivacy::own:
      return "own";
    case WindowPrivacy::password_manager:
      return "passwordManager";
    case WindowPrivacy::private_browsing:
      return "privateBrowsing";
    case WindowPrivacy::ordinary:
      break;
  }
  return "ordinary";
}

int list_sources() {
  auto content = desktop::video::capture::x11_shareable_content();
  if (!content) {
    std::cout << content.error() << std::endl;
    return 1;
  }
  Json displays = Json::array(), windows = Json::array();
  for (const auto& d : content->displays)
    displays.push_back({{"id", d.id}, {"x", d.x}, {"y", d.y}, {"width", d.width}, {"height", d.height}});
  for (const auto& w : content->windows)
    windows.push_back({{"id", w.id},
                       {"title", w.title.value_or("")},
                       {"app", w.owner ? w.owner->name : ""},
                       {"onScreen", w.on_screen},
                       {"privacy", privacy_name(window_privacy(describe_window(w), static_cast<int32_t>(::getpid())))}});
  std::cout << json::write(Json{{"displays", std::move(displays)}, {"windows", std::move(windows)}}) << std::endl;
  return 0;
}

struct RecordArgs {
  std::string root, project, source;
  bool mic = false, system = false, camera = false, hevc = false;
  double seconds = 3;
};

Json path_list(const std::vector<std::filesystem::path>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

int record(const RecordArgs& a) {
  auto source_json = json::parse(a.source);
  auto source = source_json ? read_source_arg(*source_json) : std::nullopt;
  if (!source) {
    std::cout << "invalid source" << std::endl;
    return 1;
  }
  desktop::video::VideoStore store;
  store.root = a.root;
  auto tools = desktop::video::find_ffmpeg_tools(a.root);
  if (!tools) {
    std::cout << "ffmpeg is not set up on this computer yet" << std::endl;
    return 1;
  }
  auto screen = desktop::video::capture::make_x11_screen_capture(tools->ffmpeg);
  auto backends = desktop::video::capture::x11_recorder_backends(*screen);
  backends.warn = [](const std::string& line) { std::cerr << "warning: " << line << std::endl; };
  backends.info = [](const std::string& line) { std::cerr << line << std::endl; };
  CaptureState state;
  state.phase.store(static_cast<uint8_t>(CapturePhase::starting));
  auto session = start_screen_recording(backends, store, *tools, a.project, *source, a.mic, a.system, a.camera, a.hevc,
                                        Json());
  if (!session) {
    std::error_code ec;
    if (auto project = desktop::video::project_dir(store, a.project)) std::filesystem::remove_all(*project / "recording", ec);
    state.phase.store(0);
    std::cout << session.error() << std::endl;
    return 1;
  }
  {
    std::lock_guard lock(state.slot.mutex);
    state.slot.session = std::move(*session);
    state.phase.store(static_cast<uint8_t>(CapturePhase::recording));
  }
  std::cerr << "recording" << std::endl;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(a.seconds * 1000));
  auto next = std::chrono::steady_clock::now();
  while (next < end) {
    std::cout << json::write_sorted(capture_state_json(state, nullptr)) << std::endl;
    {
      std::lock_guard lock(state.slot.mutex);
      if (auto hidden = hide_new_windows(*state.slot.session, *screen, {}, ::getpid()); !hidden)
        std::cerr << "warning: recording: could not hide new windows: " << hidden.error() << std::endl;
    }
    next += std::chrono::milliseconds(500);
    std::this_thread::sleep_until(std::min(next, end));
  }
  // The least finish: the stream's part written out, the camera and both threads stopped.
  std::unique_ptr<CaptureSession> running;
  {
    std::lock_guard lock(state.slot.mutex);
    running = std::move(state.slot.session);
    state.phase.store(static_cast<uint8_t>(CapturePhase::finishing));
  }
  std::cout << json::write_sorted(capture_state_json(state, nullptr)) << std::endl;
  const auto problem = note_stream_failure(*running);
  Status finished = finish_capture_stream(*running->stream);
  if (finished && problem) finished = std::unexpected(*problem);
  running->stream.reset();
  stop_camera(running->camera);
  (void)stop_logging_threads(*running);
  Json parts{{"segments", path_list(running->segments)}, {"cameraParts", path_list(running->camera_parts)},
             {"eventsOk", running->events_ok}};
  {
    std::lock_guard lock(state.slot.mutex);
    if (finished)
      state.slot.set_outcome(OutcomeDone{parts});
    else
      state.slot.set_outcome(OutcomeFailed{finished.error()});
    state.phase.store(0);
  }
  std::cout << json::write_sorted(capture_state_json(state, nullptr)) << std::endl;
  std::cout << json::write(Json{{"parts", parts}}) << std::endl;
  return 0;
}

int record_command(const std::vector<std::string>& args) {
  RecordArgs a;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& k = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (k == "--mic") {
      a.mic = true;
    } else if (k == "--system") {
      a.system = true;
    } else if (k == "--camera") {
      a.camera = true;
    } else if (k == "--hevc") {
      a.hevc = true;
    } else if (k == "--root" || k == "--project" || k == "--source" || k == "--seconds") {
      auto v = value();
      if (!v) {
        std::cerr << k << " needs a value\n";
        return 1;
      }
      if (k == "--root") a.root = *v;
      if (k == "--project") a.project = *v;
      if (k == "--source") a.source = *v;
      if (k == "--seconds") {
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), a.seconds);
        if (ec != std::errc() || end != v->data() + v->size() || !(a.seconds >= 0)) {
          std::cerr << "invalid seconds: " << *v << "\n";
          return 1;
        }
      }
    } else {
      std::cerr << "unknown argument: " << k << "\n";
      return 1;
    }
  }
  if (a.root.empty() || a.project.empty() || a.source.empty()) {
    std::cerr << "record needs --root, --project and --source\n";
    return 1;
  }
  return record(a);
}

}  // namespace

int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == desktop::platform::kAccessibilityReaderFlag)
    return desktop::platform::run_accessibility_reader_mode();
  if (!args.empty() && args[0] == "list") return list_sources();
  if (!args.empty() && args[0] == "record") return record_command(args);
  if (args.empty() || args[0] != "record-log") {
    std::cerr << "usage: corvessa-capture-tool record-log --rect X,Y,W,H [--seconds N] | list | record ...\n";
    return 1;
  }
  std::string rect;
  int seconds = 3600;
  for (std::size_t i = 1; i + 1 < args.size() + 1; ++i) {
    if (args[i] == "--rect" && i + 1 < args.size()) {
      rect = args[++i];
    } else if (args[i] == "--seconds" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (ec != std::errc() || end != v.data() + v.size() || seconds < 0) {
        std::cerr << "invalid seconds: " << v << "\n";
        return 1;
      }
    } else {
      std::cerr << "unknown argument: " << args[i] << "\n";
      return 1;
    }
  }
  return record_log(rect, seconds);
}

}  // namespace corvessa_capture_tool

// corvessa-capture-tool: runs a tutorial recording's input log on the real back ends and prints
// what the finishing step writes, for the end-to-end tests and by hand. Built with the tests only.
//   corvessa-capture-tool record-log --rect X,Y,W,H [--seconds N]
// Prints "ready" on standard error once the tap and the accessibility watcher are set up; ends
// after N seconds, or earlier when standard input is a pipe and it closes (how the tests end it).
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
#include "desktop/src/platform/atspi_ax_tree.hpp"
#include "desktop/src/platform/x11_recording_sources.hpp"
#include "desktop/src/video/capture/ax.hpp"
#include "desktop/src/video/capture/recording_log.hpp"
#include "desktop/src/video/capture/tap.hpp"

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
  auto tap = desktop::platform::make_x11_input_tap();
  auto cursors = desktop::platform::make_x11_cursor_source();
  std::promise<bool> ready;
  auto installed_future = ready.get_future();
  const RecordingClock clock = steady_recording_clock();
  std::thread thread(run_input_tap, std::move(ready), log, clock, stop, std::ref(*tap), std::ref(*cursors));
  const bool installed = installed_future.get();
  // The watcher runs only when the accessibility bus answers; its tree lives on its own thread.
  auto ax_stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> ax_ready;
  auto ax_trusted_future = ax_ready.get_future();
  std::optional<AxContext> ax;
  std::thread ax_thread([&ax, &ax_ready, log, clock, ax_stop] {
    auto tree = desktop::platform::make_atspi_ax_tree();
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "record-log") {
    std::cerr << "usage: corvessa-capture-tool record-log --rect X,Y,W,H [--seconds N]\n";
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

#include "desktop/src/video/capture/session_start.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/file_info.hpp"
#include "desktop/src/video/capture/disk_room.hpp"
#include "desktop/src/video/capture/sources.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video::capture {
namespace {

constexpr const char* kAreaRefusedText = "The area is too small or off the screen.";
constexpr double kMinAreaPoints = 16;

uint32_t even_pixels(double v) {
  const uint64_t whole = std::isnan(v) || v < 0 ? 0 : static_cast<uint64_t>(std::min(v, 4294967295.0));
  const uint64_t even = whole & ~uint64_t{1};
  return static_cast<uint32_t>(std::max<uint64_t>(even, 2));
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::optional<double> number_of(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<AreaArg> read_area_arg(const Json& v) {
  std::optional<double> x, y, w, h;
  if (v.is_object()) {
    if (!v.contains("x") || !v.contains("y") || !v.contains("w") || !v.contains("h")) return std::nullopt;
    x = number_of(v["x"]), y = number_of(v["y"]), w = number_of(v["w"]), h = number_of(v["h"]);
  } else if (v.is_array() && v.size() == 4) {
    x = number_of(v[0]), y = number_of(v[1]), w = number_of(v[2]), h = number_of(v[3]);
  }
  if (!x || !y || !w || !h) return std::nullopt;
  return AreaArg{*x, *y, *w, *h};
}

}  // namespace

std::optional<SourceArg> read_source_arg(const Json& value) {
  Json kind, id, area;
  if (value.is_object()) {
    if (!value.contains("kind")) return std::nullopt;
    kind = value["kind"];
    if (value.contains("id")) id = value["id"];
    if (value.contains("area")) area = value["area"];
  } else if (value.is_array() && (value.size() == 2 || value.size() == 3)) {
    kind = value[0];
    id = value[1];
    if (value.size() == 3) area = value[2];
  } else {
    return std::nullopt;
  }
  if (!kind.is_string()) return std::nullopt;
  SourceArg out;
  out.kind = kind.get<std::string>();
  if (!id.is_null()) {
    if (!id.is_number_unsigned() || id.get<uint64_t>() > UINT32_MAX) return std::nullopt;
    out.id = static_cast<uint32_t>(id.get<uint64_t>());
  }
  if (!area.is_null()) {
    out.area = read_area_arg(area);
    if (!out.area) return std::nullopt;
  }
  return out;
}

Status hide_new_windows(CaptureSession& session, ScreenCapture& screen, const std::vector<uint32_t>& extra,
                        pid_t own_pid, std::chrono::milliseconds wait) {
  if (!session.target.display || !session.stream) return {};
  auto content = shareable_content(screen, wait);
  if (!content) return std::unexpected(content.error());
  auto ids = excluded_windows(*content, extra, own_pid);
  if (ids == session.target.excluded) return {};
  session.target.excluded = ids;
  session.target.filter.excluded = std::move(ids);
  OneShot<Status> answer;
  session.stream->stream->update_filter(session.target.filter, [answer](Status s) { answer.send(std::move(s)); });
  auto got = wait_completion(answer, wait);
  if (!got) return fail(kRecorderSilentText);
  return *got;
}

std::pair<uint32_t, uint32_t> output_pixel_size(double width, double height, double scale, bool hevc) {
  if (!(std::isnormal(scale) && scale > 0)) scale = 1;
  double w = std::round(std::max(width, 1.0) * scale);
  double h = std::round(std::max(height, 1.0) * scale);
  if (!hevc) {
    const double factor = std::min({4096 / w, 4096 / h, 1.0});
    w = std::floor(w * factor);
    h = std::floor(h * factor);
  }
  return {even_pixels(w), even_pixels(h)};
}

Result<CaptureRect> clip_area(const AreaArg& area, double display_width, double display_height) {
  for (double v : {area.x, area.y, area.width, area.height, display_width, display_height})
    if (!std::isfinite(v)) return fail(kAreaRefusedText);
  const double left = std::min(std::max(area.x, 0.0), display_width);
  const double width = std::min(area.x + area.width, display_width) - left;
  const double top = std::min(std::max(area.y, 0.0), display_height);
  const double height = std::min(area.y + area.height, display_height) - top;
  if (width < kMinAreaPoints || height < kMinAreaPoints) return fail(kAreaRefusedText);
  return CaptureRect{left, top, width, height};
}

Result<CaptureTarget> resolve_capture_target(ScreenCapture& screen, const ShareableContent& content,
                                             const SourceArg& source, bool mic, bool system_sound, bool hevc,
                                             pid_t own_pid) {
  CaptureTarget target;
  if (source.kind == "window") {
    auto found = std::ranges::find_if(content.windows, [&](const ContentWindow& w) { return w.id == source.id; });
    // Only on-screen windows can be chosen.
    if (found == content.windows.end() || !found->on_screen) return fail("That window is gone. Pick it again.");
    target.rect = {found->x, found->y, found->width, found->height};
    target.filter.window = found->id;
    target.filter.frame = target.rect;
  } else if (source.kind == "display" || source.kind == "area") {
    auto found = std::ranges::find_if(content.displays, [&](const ContentDisplay& d) { return d.id == source.id; });
    if (found == content.displays.end()) return fail("That screen is gone. Pick it again.");
    const CaptureRect frame{static_cast<double>(found->x), static_cast<double>(found->y),
                            static_cast<double>(found->width), static_cast<double>(found->height)};
    target.excluded = excluded_windows(content, {}, own_pid);
    target.display = found->id;
    target.filter.display = found->id;
    target.filter.frame = frame;
    target.filter.excluded = target.excluded;
    target.rect = frame;
    if (source.kind == "area") {
      if (!source.area) return fail("Draw the area to record first.");
      auto clipped = clip_area(*source.area, frame.width, frame.height);
      if (!clipped) return std::unexpected(clipped.error());
      target.config.source_rect = *clipped;
      target.rect = {frame.x + clipped->x, frame.y + clipped->y, clipped->width, clipped->height};
    }
  } else {
    return fail("Unknown source.");
  }
  const auto [w, h] = output_pixel_size(target.rect.width, target.rect.height, screen.point_pixel_scale(target.filter), hevc);
  target.config.width = w;
  target.config.height = h;
  target.config.shows_cursor = false;
  target.config.queue_depth = 6;
  target.config.captures_audio = system_sound;
  target.config.excludes_current_process_audio = true;
  target.config.capture_microphone = mic;
  return target;
}

uint64_t CaptureSession::clock_ms() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_instant).count());
}

uint64_t CaptureSession::active_ms() const {
  const uint64_t now = clock_ms();
  const uint64_t current_pause = pause_marker && now > *pause_marker ? now - *pause_marker : 0;
  const uint64_t off = paused_ms + current_pause;
  return now > off ? now - off : 0;
}

std::optional<AxContext> stop_logging_threads(CaptureSession& session) {
  session.tap.stop->store(true);
  if (session.tap.thread.joinable()) session.tap.thread.join();
  session.ax.stop->store(true);
  if (session.ax.thread.joinable()) session.ax.thread.join();
  return *session.ax_result;
}

CaptureSession::~CaptureSession() {
  // Releasing the stream ends its grabber and its part's child.
  stream.reset();
  stop_camera(camera);
  (void)stop_logging_threads(*this);
}

Result<std::unique_ptr<CaptureSession>> start_screen_recording(const RecorderBackends& backends,
                                                               const VideoStore& store, const ToolPaths& tools,
                                                               const std::string& project_id, const SourceArg& source,
                                                               bool mic, bool system_sound, bool camera, bool hevc,
                                                               Json extra) {
  const pid_t own_pid = backends.own_pid ? backends.own_pid : ::getpid();
  auto content = shareable_content(*backends.screen, backends.content_wait);
  if (!content) return std::unexpected(content.error());
  auto target = resolve_capture_target(*backends.screen, *content, source, mic, system_sound, hevc, own_pid);
  if (!target) return std::unexpected(target.error());
  auto project = project_dir(store, project_id);
  if (!project) return fail("invalid video id");
  const auto folder = *project / "recording";
  if (recording_disk_read_only(folder)) return fail(std::string(kReadOnlyStartText));
  std::error_code ec;
  // remove_all takes a link away without following it.
  std::filesystem::remove_all(folder, ec);
  ec.clear();
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    // A Videos folder a start as another user (root) made: said so, not "Permission denied".
    auto cause = fs::missing_home_above(folder);
    if (!cause) cause = fs::other_users_folder_on_the_way(folder);
    return failf("Could not prepare the recording folder: {}", cause ? *cause : ec.message());
  }

  auto session = std::make_unique<CaptureSession>();
  session->project_id = project_id;
  session->recording_folder = folder;
  session->tools = tools;
  session->extra = std::move(extra);
  session->hevc = hevc;
  session->camera_on = camera;
  session->mic = mic;
  session->system_sound = system_sound;
  session->segments.push_back(folder / "seg-1.mp4");
  session->screen = backends.screen;
  session->stream_waits = backends.stream_waits;
  session->warn = backends.warn;
  auto stream = start_sc_stream(*backends.screen, *target, session->segments.front(), hevc, backends.stream_waits);
  if (!stream) return std::unexpected(stream.error());
  session->stream = std::move(*stream);
  session->target = std::move(*target);
  session->start_instant = std::chrono::steady_clock::now();
  const RecordingClock clock = steady_recording_clock(session->start_instant);
  session->log = std::make_shared<RecordingLog>();
  session->log->rect = session->target.rect;
  session->log->own_shortcut_names = {"ctrl+option+R", "ctrl+option+P"};

  if (backends.make_tap) session->input_tap = backends.make_tap();
  if (backends.make_cursors) session->cursors = backends.make_cursors();
  if (session->input_tap && session->cursors) {
    std::promise<bool> ready;
    auto installed = ready.get_future();
    try {
      session->tap.thread = std::thread(
          [ready = std::move(ready), log = session->log, clock, stop = session->tap.stop, tap = session->input_tap.get(),
           cursors = session->cursors.get()]() mutable {
            name_this_thread("cv-tutorial-tap");
            run_input_tap(std::move(ready), log, clock, stop, *tap, *cursors);
          });
      session->events_ok = installed.wait_for(backends.tap_ready_wait) == std::future_status::ready && installed.get();
    } catch (const std::system_error& e) {
      if (backends.warn) backends.warn(fmt::format("recording: input tap not started: {}", e.what()));
    }
  }
  if (backends.make_ax_tree && backends.accessibility_trusted && backends.accessibility_trusted()) {
    try {
      session->ax.thread = std::thread([make = backends.make_ax_tree, log = session->log, clock,
                                        stop = session->ax.stop, result = session->ax_result,
                                        working = session->ax_working] {
        name_this_thread("cv-tutorial-ax");
        auto tree = make();
        // A tree that never connects gives no result: its reads would all come back empty.
        if (!tree || !tree->trusted()) return;
        working->store(true);
        const AxSleep sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
        *result = inspect_focused_window(log, clock, stop, *tree, sleep);
        working->store(false);
      });
      session->ax_running = true;
    } catch (const std::system_error& e) {
      if (backends.warn) backends.warn(fmt::format("recording: accessibility watcher not started: {}", e.what()));
    }
  }
  if (camera) {
    session->camera_parts.push_back(folder / "cam-1.mp4");
    session->camera = start_camera(tools.ffmpeg, session->camera_parts.back(), backends.warn);
  }
  return session;
}

}  // namespace pellakin::desktop::video::capture

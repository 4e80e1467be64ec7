#pragma once
// Starting a tutorial recording: the chosen display, window or area resolved into a filter and a
// configuration, the recording folder made afresh, the first part started, the two logging
// threads and the camera, all kept in the new session.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "desktop/src/video/capture/ax.hpp"
#include "desktop/src/video/capture/camera.hpp"
#include "desktop/src/video/capture/cursor.hpp"
#include "desktop/src/video/capture/recording_log.hpp"
#include "desktop/src/video/capture/stream.hpp"
#include "desktop/src/video/capture/tap.hpp"
#include "desktop/src/video/tools.hpp"

namespace pellakin::desktop::video {
struct VideoStore;
struct BackupState;
}  // namespace pellakin::desktop::video

namespace pellakin::desktop::video::capture {

inline constexpr std::string_view kSessionLogTarget = "video.capture.session";

struct AreaArg {
  double x = 0, y = 0, width = 0, height = 0;  // points, from the display's top-left corner
};

struct SourceArg {
  std::string kind;  // "display", "window" or "area", compared exactly
  std::optional<uint32_t> id;
  std::optional<AreaArg> area;
};

struct CaptureTarget {
  std::vector<uint32_t> excluded;  // ascending, distinct; empty for a window
  std::optional<uint32_t> display;
  ContentFilter filter;
  StreamConfiguration config;
  CaptureRect rect;  // points, global
};

// The platform's parts a recording runs on; tests put scripted ones in.
struct RecorderBackends {
  ScreenCapture* screen = nullptr;
  std::function<std::unique_ptr<InputTap>()> make_tap;
  std::function<std::unique_ptr<CursorSource>()> make_cursors;
  std::function<std::unique_ptr<AxTree>()> make_ax_tree;  // called on the watcher's thread
  std::function<bool()> accessibility_trusted;
  std::chrono::milliseconds content_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds tap_ready_wait{std::chrono::seconds(2)};
  StreamWaits stream_waits;
  CaptureWarn warn;
  CaptureWarn info;
  pid_t own_pid = 0;  // 0: this process
};

struct LoggingThread {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

struct CaptureSession {
  std::optional<uint64_t> pause_marker;  // recording-clock ms the current pause began
  std::unique_ptr<CaptureStream> stream;
  std::string project_id;
  std::filesystem::path recording_folder;
  CaptureTarget target;
  std::vector<std::filesystem::path> segments;
  std::vector<std::filesystem::path> camera_parts;
  ToolPaths tools;
  std::optional<std::string> problem;  // the first failure the stream reported
  Json extra;
  std::optional<process::Child> camera;
  LoggingThread tap;
  bool events_ok = false;
  std::unique_ptr<InputTap> input_tap;
  std::unique_ptr<CursorSource> cursors;
  LoggingThread ax;
  bool ax_running = false;
  // On while the watcher reads the accessibility tree: set once the tree answered, off when the
  // thread ends. Read before the stop flag is set, it tells whether the watcher worked.
  std::shared_ptr<std::atomic<bool>> ax_working = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<AxContext>> ax_result = std::make_shared<std::optional<AxContext>>();
  std::shared_ptr<RecordingLog> log;
  std::chrono::steady_clock::time_point start_instant;
  uint64_t paused_ms = 0;
  uint64_t recorded_ms = 0;
  bool hevc = false;
  bool camera_on = false;
  bool mic = false;
  bool system_sound = false;
  bool no_more_cuts = false;
  uint64_t part_start = 0;  // active time at which the current part began
  // The recording's backup record, when it is backed up.
  std::optional<std::string> backup_id;
  std::shared_ptr<BackupState> backup;
  // The screen recorder the stream came from; restarts after a pause use it again.
  ScreenCapture* screen = nullptr;
  std::shared_ptr<ScreenCapture> screen_keep;
  StreamWaits stream_waits;
  CaptureWarn warn;

  CaptureSession() = default;
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  // Ends whatever still runs: stream, camera, both threads.
  ~CaptureSession();

  uint64_t clock_ms() const;
  // Session time less the pauses so far and the running one.
  uint64_t active_ms() const;
};

// A source as the capture window sends it: {"kind","id","area":{"x","y","w","h"}} or the list
// form [kind, id, area]; the reader's own message is not kept.
std::optional<SourceArg> read_source_arg(const Json& value);

// Puts windows that appeared since the last look (private ones, and `extra`) out of a display's
// picture; a changed list reaches the stream's filter at once. Nothing for a window source.
// test seam: the capture tool's one-call scan; the session ticker scans without the slot's lock.
Status hide_new_windows(CaptureSession& session, ScreenCapture& screen, const std::vector<uint32_t>& extra,
                        pid_t own_pid, std::chrono::milliseconds wait = std::chrono::seconds(10));

// Output pixels for a capture size in points: scaled, halves away from zero, held within 4096
// on both sides without HEVC, even and at least 2.
std::pair<uint32_t, uint32_t> output_pixel_size(double width, double height, double scale, bool hevc);

// The clipped area in display points, or "The area is too small or off the screen.".
Result<CaptureRect> clip_area(const AreaArg& area, double display_width, double display_height);

Result<CaptureTarget> resolve_capture_target(ScreenCapture& screen, const ShareableContent& content,
                                             const SourceArg& source, bool mic, bool system_sound, bool hevc,
                                             pid_t own_pid);

Result<std::unique_ptr<CaptureSession>> start_screen_recording(const RecorderBackends& backends,
                                                               const VideoStore& store, const ToolPaths& tools,
                                                               const std::string& project_id, const SourceArg& source,
                                                               bool mic, bool system_sound, bool camera, bool hevc,
                                                               Json extra);

// Sets both threads' stop flags and joins them: the accessibility context when a watcher ran.
std::optional<AxContext> stop_logging_threads(CaptureSession& session);

}  // namespace pellakin::desktop::video::capture

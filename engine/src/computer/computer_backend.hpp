#pragma once
// The interface through which computer use reaches the desktop; `RealComputer` is its one
// implementation, made once per engine.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/computer/helper_records.hpp"
#include "engine/src/computer/helper_json.hpp"

namespace pellakin::computer {

struct PermissionState {
  bool accessibility = false;
  bool screen_recording = false;
  bool microphone = false;
  bool operator==(const PermissionState&) const = default;
};

// An area of the screen in points; x and y may lie left of or above the main screen.
struct ScreenRegion {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Screenshot {
  std::string jpeg;
  double scale = 1.0;  // the captured picture's long side / the returned picture's long side
  uint32_t width = 0;
  uint32_t height = 0;
};

using Bounds = ElementBounds;

struct FrontWindow {
  std::string app_name;
  std::string title;  // empty when not found
  std::optional<std::string> bundle_id;
  std::optional<Bounds> bounds;
  bool front_app = true;  // false: the owner of the top window, because the engine is in front
};

// The hosts the browser in front shows in its focused window.
struct BrowserPages {
  std::string app_name;
  std::string title;
  std::vector<std::string> hosts;  // in the order found, repeats kept
};

struct ScreenWindow {
  std::string app_name;
  std::string title;
  std::optional<Bounds> bounds;
  bool focused = false;
  bool from_system_list = true;
};

struct RaisedWindow {
  std::string owner;
  Bounds bounds;
  int32_t layer = 0;
};

struct AppEntry {
  std::string name;
  std::optional<std::string> bundle_id;
  bool frontmost = false;
};

struct InputActivity {
  int32_t mouse_x = 0, mouse_y = 0;
  double seconds_since_key = 0, seconds_since_mouse = 0;
};

struct SnapshotRequest {
  std::optional<std::string> app;
  std::optional<std::string> window;  // a title to look for, or a helper window id "w-<digits>"
  std::optional<std::string> root;    // a ref
  bool interactive_only = false;
};

struct Snapshot {
  std::string app;
  std::string window;
  std::vector<SnapshotNode> nodes;  // in tree order
  bool truncated = false;
};

struct HelperWaitRequest {
  bool window = false;  // wait for a window title rather than a text
  std::optional<std::string> app;
  std::string target;
  uint64_t timeout_ms = 0;
};

struct MouseAction {
  enum class Kind { click = 0, move = 1, drag = 2, scroll = 3 };
  std::vector<std::string> modifiers;
  int32_t x = 0, y = 0;
  Kind kind = Kind::click;
  int button = 0;  // 0 left, 1 right, 2 middle
  int32_t first = 0, second = 0;  // click count; drag end (x, y); scroll (horizontal, vertical)
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

class ComputerBackend {
 public:
  virtual ~ComputerBackend() = default;
  // The helper files are installed and pass their integrity check.
  virtual bool helper_available() = 0;
  virtual Result<PermissionState> permission_state() = 0;
  virtual Result<FrontWindow> front_window() = 0;
  virtual std::optional<BrowserPages> read_browser_pages() = 0;
  virtual std::optional<FrontWindow> top_window() = 0;
  virtual Result<std::optional<Bounds>> app_window_frame(const std::string& app) = 0;
  virtual Result<std::optional<SnapshotNode>> focused_element_of_front() = 0;
  virtual Result<std::vector<AppEntry>> helper_list_apps() = 0;
  virtual Result<std::vector<std::pair<std::string, std::string>>> window_titles(const std::optional<std::string>& app) = 0;
  virtual Result<Snapshot> helper_snapshot(const SnapshotRequest& request) = 0;
  virtual Status helper_click(const std::string& ref) = 0;
  virtual Status helper_set_value(const std::string& ref, const std::string& value) = 0;
  virtual Status helper_press(const std::string& combo) = 0;
  virtual Status helper_type(const std::string& text) = 0;
  virtual Status helper_scroll(const std::string& ref, const std::string& direction, uint32_t amount) = 0;
  virtual Status open_app(const std::string& name) = 0;
  virtual Status open_url(const std::string& url) = 0;
  // A JPEG of the screen (or of the region) whose long side is at most `max_side` pixels.
  virtual Result<Screenshot> capture_screenshot(std::optional<ScreenRegion> region, uint32_t max_side) = 0;
  virtual Result<std::vector<HelperDisplay>> helper_list_displays() = 0;
  virtual Result<std::vector<ScreenWindow>> list_screen_windows() = 0;
  virtual Result<std::vector<RaisedWindow>> raised_windows() = 0;
  virtual Status mouse_action(const MouseAction& action, const StopFlag& stop) = 0;
  virtual Status click_element_by_mouse(const std::string& ref, const std::optional<Bounds>& bounds,
                                        const StopFlag& stop) = 0;
  virtual void release_held_buttons() = 0;
  // Ends every child run and helper request running now.
  virtual void raise_stop_generation() = 0;
  virtual std::optional<InputActivity> input_activity() = 0;
  // True when the window or text appeared, false when the helper's wait ran out.
  virtual Result<bool> helper_wait(const HelperWaitRequest& request, const StopFlag& stop) = 0;
};

}  // namespace pellakin::computer

#pragma once
// The engine's own calls into the desktop that computer use needs beside the helper program,
// and the poster of synthetic keyboard events. On this desktop both work through X11
// (`x11_system.hpp`); an engine without a display has neither permission.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::platform {

struct FrontApp {
  std::string name;  // never empty
  std::optional<std::string> bundle_id;
  pid_t pid = 0;
};

// One on-screen window, front first in its list.
struct SystemWindow {
  std::string owner;
  std::string title;
  int32_t x = 0, y = 0, width = 0, height = 0;
  double alpha = 1.0;
  pid_t owner_pid = 0;
  int32_t layer = 0;
};

struct MousePoint {
  int32_t x = 0, y = 0;
  bool operator==(const MousePoint&) const = default;
};

// One synthetic mouse event. Buttons: 0 left, 1 right, 2 middle.
struct MouseEvent {
  enum class Kind { move, down, up, drag, scroll } kind = Kind::move;
  int button = 0;
  uint32_t click_count = 0;
  MousePoint point;
  uint64_t flags = 0;  // modifier flag bits (shift 0x20000, ctrl 0x40000, alt 0x80000, cmd 0x100000)
  int32_t horizontal = 0, vertical = 0;  // scroll steps in pixels
  bool operator==(const MouseEvent&) const = default;
};

enum class InputClass { key_press, mouse_press };

class MacSystem {
 public:
  virtual ~MacSystem() = default;
  virtual Result<FrontApp> front_app() = 0;
  virtual Result<std::vector<SystemWindow>> system_window_list() = 0;
  virtual pid_t own_pid() const = 0;
  // The engine itself may read other programs' accessibility elements.
  virtual bool accessibility_trusted() = 0;
  // The engine itself may read the screen's pixels.
  virtual bool screen_recording_allowed() = 0;
  virtual std::optional<MousePoint> mouse_location() = 0;
  virtual Status post_mouse_event(const MouseEvent& event) = 0;
  virtual std::vector<int> pressed_mouse_buttons() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  virtual std::optional<double> seconds_since_input(InputClass input) = 0;
};

class KeyboardPoster {
 public:
  virtual ~KeyboardPoster() = default;
  // Types the text as key events; `stop` answers true once the user asked to stop.
  virtual Status type_text(std::string_view text, const std::function<bool()>& stop) = 0;
  // Presses one key (Mac virtual key code) with the modifier flags.
  virtual Status press_key(uint16_t key_code, uint64_t flags) = 0;
};

inline constexpr uint64_t kShiftFlag = 0x20000, kCtrlFlag = 0x40000, kAltFlag = 0x80000, kCmdFlag = 0x100000;

}  // namespace pellakin::platform

#pragma once
// The desktop layer of computer use on an X11 (or XWayland) session: the app and windows in
// front from the window manager's properties, synthetic mouse and key events through XTest,
// idle time through the screen-saver extension. The display named by DISPLAY is opened on
// first use; every call answers "none" or a failure while there is none.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/platform/mac_system.hpp"

namespace pellakin::platform {

class X11Connection;

class X11System final : public MacSystem {
 public:
  explicit X11System(std::shared_ptr<X11Connection> connection);
  Result<FrontApp> front_app() override;
  Result<std::vector<SystemWindow>> system_window_list() override;
  pid_t own_pid() const override;
  bool accessibility_trusted() override;
  bool screen_recording_allowed() override;
  std::optional<MousePoint> mouse_location() override;
  Status post_mouse_event(const MouseEvent& event) override;
  std::vector<int> pressed_mouse_buttons() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  std::optional<double> seconds_since_input(InputClass input) override;

 private:
  // The active window's app, else the input focus's.
  Result<FrontApp> front_app_of_display();
  std::shared_ptr<X11Connection> x_;
};

// One item of typed text: a chunk of at most 16 UTF-16 units, or the Return or Tab key.
struct TypingItem {
  enum class Kind { chunk, return_key, tab_key } kind = Kind::chunk;
  std::u32string text;  // the chunk's characters
  std::size_t units = 0;
  bool operator==(const TypingItem&) const = default;
};
std::vector<TypingItem> typing_items(std::string_view text);

class X11Keyboard final : public KeyboardPoster {
 public:
  explicit X11Keyboard(std::shared_ptr<X11Connection> connection);
  Status type_text(std::string_view text, const std::function<bool()>& stop) override;
  Status press_key(uint16_t key_code, uint64_t flags) override;

 private:
  std::shared_ptr<X11Connection> x_;
};

// The one connection both share (Xlib calls of the two go through its lock).
std::shared_ptr<X11Connection> open_x11_connection();

// A key combination grabbed on the root window ("Ctrl+Alt+Escape", "F5") over a display
// connection of its own, whose thread calls `on_press(false)` at each press; the grab ends with
// the object. Fails with the reason when the display, the key or the grab is refused.
class X11KeyGrab {
 public:
  static Result<std::unique_ptr<X11KeyGrab>> grab(std::string_view hotkey, std::function<void(bool)> on_press);
  ~X11KeyGrab();
  X11KeyGrab(const X11KeyGrab&) = delete;
  X11KeyGrab& operator=(const X11KeyGrab&) = delete;

 private:
  struct State;
  explicit X11KeyGrab(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pellakin::platform

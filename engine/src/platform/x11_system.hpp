#pragma once
// The desktop layer of computer use on an X11 (or XWayland) session: the app and windows in
// front from the window manager's properties, synthetic mouse events through XTest, idle time
// through the screen-saver extension (the keys are `x11_keyboard.hpp`'s). The display named by
// DISPLAY is opened on first use; every call answers "none" or a failure while there is none.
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

// The one connection X11System and X11Keyboard share (Xlib calls of the two go through its lock).
std::shared_ptr<X11Connection> open_x11_connection();

}  // namespace pellakin::platform

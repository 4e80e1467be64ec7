#pragma once
// A global hotkey on an X11 (or XWayland) session.
#include <functional>
#include <memory>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::platform {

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

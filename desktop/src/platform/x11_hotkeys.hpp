#pragma once
// System-wide key grabs on the X11 root window for the global shortcuts. On Wayland nothing can
// be grabbed: every registration is refused.
#include <functional>
#include <memory>
#include <string>

#include "base/core/result.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

class X11Hotkeys {
 public:
  // Main thread; `handler` gets every press and release of a grabbed shortcut on it.
  explicit X11Hotkeys(std::function<void(const ShortcutEvent&)> handler);
  ~X11Hotkeys();
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  // Grabs the key with exactly its modifiers, whatever Caps Lock and Num Lock stand at.
  Status grab(const std::string& accelerator);
  void ungrab(const std::string& accelerator);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellakin::desktop

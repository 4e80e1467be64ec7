#pragma once

#include <X11/Xlib.h>

#include <mutex>

namespace pellakin::desktop::platform {

// A window can close between finding it and reading it; Xlib's default handler would end the
// process over that BadWindow. The handler belongs to the whole process, so every swap made by
// the recorder's threads goes through one lock. The X libraries are opened at run time, so the
// two calls come from the caller's table.
class IgnoredXErrors {
 public:
  using SetHandler = XErrorHandler (*)(XErrorHandler);
  using Sync = int (*)(Display*, Bool);
  IgnoredXErrors(Display* display, SetHandler set, Sync sync);
  ~IgnoredXErrors();
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  Display* display_;
  SetHandler set_;
  Sync sync_;
  XErrorHandler previous_;
};

}  // namespace pellakin::desktop::platform

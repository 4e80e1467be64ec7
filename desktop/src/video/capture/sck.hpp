#pragma once
// What the screen can offer a recording: the displays and windows the capture layer reports,
// and the list of sources the web window chooses from.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "base/json/json.hpp"

#include "base/core/result.hpp"

namespace pellakin::desktop::video::capture {

struct ContentDisplay {
  uint32_t id = 0;
  int64_t width = 0, height = 0;
  int64_t x = 0, y = 0;  // the frame's corner in the root's coordinates
};

struct ContentApplication {
  pid_t pid = 0;
  std::string name;
  std::string bundle_id;  // the application id the privacy rules know
};

struct ContentWindow {
  uint32_t id = 0;
  double width = 0, height = 0;
  int layer = 0;  // 0: a normal window
  bool on_screen = false;
  std::optional<std::string> title;
  std::optional<ContentApplication> owner;
  double x = 0, y = 0;  // the frame's corner in the root's coordinates
};

struct ShareableContent {
  std::vector<ContentDisplay> displays;
  std::vector<ContentWindow> windows;
  uint32_t main_display = 0;
};

// {"displays":[...],"windows":[...]}: every display, and the normal on-screen windows of at least
// 100 by 100 owned by another process, in the content's order.
Json list_capture_sources(const ShareableContent& content, pid_t self);

}  // namespace pellakin::desktop::video::capture

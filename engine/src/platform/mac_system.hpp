#pragma once
// The engine's own calls into the desktop that computer use needs beside the helper program,
// and the poster of synthetic keyboard events. The desktop's forms of both are made by the
// desktop layer; an engine without one has neither permission.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::platform {

class MacSystem {
 public:
  virtual ~MacSystem() = default;
  virtual pid_t own_pid() const = 0;
  // The engine itself may read other programs' accessibility elements.
  virtual bool accessibility_trusted() = 0;
  // The engine itself may read the screen's pixels.
  virtual bool screen_recording_allowed() = 0;
};

class KeyboardPoster {
 public:
  virtual ~KeyboardPoster() = default;
  // Types the text as key events; `stop` answers true once the user asked to stop.
  virtual Status type_text(std::string_view text, const std::function<bool()>& stop) = 0;
  // Presses one key (virtual key code) with the modifier flags.
  virtual Status press_key(uint16_t key_code, uint64_t flags) = 0;
};

}  // namespace pellakin::platform

#pragma once
// The interface through which computer use reaches the desktop; `RealComputer` is its one
// implementation, made once per engine.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"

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

class ComputerBackend {
 public:
  virtual ~ComputerBackend() = default;
  // The helper files are installed and pass their integrity check.
  virtual bool helper_available() = 0;
  virtual Result<PermissionState> permission_state() = 0;
  // A JPEG of the screen (or of the region) whose long side is at most `max_side` pixels.
  virtual Result<Screenshot> capture_screenshot(std::optional<ScreenRegion> region, uint32_t max_side) = 0;
  // Ends every child run and helper request running now.
  virtual void raise_stop_generation() = 0;
};

}  // namespace pellakin::computer

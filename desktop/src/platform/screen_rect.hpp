#pragma once

namespace pellakin::desktop::platform {

// A rectangle in global screen points (or normalised to another rectangle, 0 to 1).
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

}  // namespace pellakin::desktop::platform

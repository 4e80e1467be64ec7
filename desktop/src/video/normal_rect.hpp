#pragma once
// A rectangle as the picture readers give it: fractions of the picture, origin at the bottom-left.

namespace pellakin::desktop::video {

struct NormalRect {
  double x = 0, y = 0, w = 0, h = 0;
};

}  // namespace pellakin::desktop::video

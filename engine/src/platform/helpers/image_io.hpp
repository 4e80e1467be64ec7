#pragma once
// Pictures for the screenshot tools: 8-bit RGB in memory, read from and written to PNG and
// JPEG files, and shrunk by area averaging.
#include <cstdint>
#include <string>
#include <vector>

namespace pellakin::platform::helpers {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom
};

// Each returns false with a one-line reason in `error`.
bool read_image(const std::string& path, Image& out, std::string& error);  // PNG or JPEG by content
bool write_png(const std::string& path, const Image& image, std::string& error);
bool write_jpeg(const std::string& path, const Image& image, int quality, std::string& error);

// The picture resampled so that its longer side is `max_side` (the other side in proportion,
// rounded, at least 1); each new pixel is the average of the area it covers.
Image fit_long_side(const Image& image, uint32_t max_side);

}  // namespace pellakin::platform::helpers

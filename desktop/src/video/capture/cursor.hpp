#pragma once
// The pointer's shape, reduced to a few numbers of its image and named: one of six known kinds,
// else "o" and a hash of the numbers, so the same cursor always gets the same name.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellakin::desktop::video::capture {

struct CursorSignature {
  int32_t width = 0;   // half points
  int32_t height = 0;
  int32_t hot_x = 0;
  int32_t hot_y = 0;
  int32_t widest_pixels = 0;
  uint8_t representations = 0;
  bool operator==(const CursorSignature&) const = default;
};

enum class CursorKind { arrow = 0, ibeam, hand, resize_ew, resize_ns, crosshair };
inline constexpr std::array<CursorKind, 6> kCursorKinds{CursorKind::arrow,     CursorKind::ibeam,
                                                        CursorKind::hand,      CursorKind::resize_ew,
                                                        CursorKind::resize_ns, CursorKind::crosshair};
const char* cursor_kind_name(CursorKind kind);

// What a platform reports of one cursor image: its size and hot spot in points and the pixel
// widths of its representations.
struct CursorImage {
  double width = 0;
  double height = 0;
  double hot_x = 0;
  double hot_y = 0;
  std::vector<int64_t> representation_widths;
};
CursorSignature cursor_signature(const CursorImage& image);

using CursorTable = std::vector<std::pair<CursorSignature, CursorKind>>;
std::string cursor_name(const CursorSignature& signature, const CursorTable& learned);

// Where the tap reads the current cursor and the standard ones it learns at its start.
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  virtual std::optional<CursorImage> current() = 0;
  // The image of each standard kind; a kind that cannot be loaded is left out.
  virtual std::vector<std::pair<CursorImage, CursorKind>> standard() = 0;
};

CursorTable learn_cursor_table(CursorSource& source);

}  // namespace pellakin::desktop::video::capture

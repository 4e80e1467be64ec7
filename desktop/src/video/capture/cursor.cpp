#include "desktop/src/video/capture/cursor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pellakin::desktop::video::capture {
namespace {

int32_t cursor_half_points(double points) {
  const double v = points * 2;
  if (!std::isfinite(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(v), -100'000.0, 100'000.0));
}

struct BuiltInCursorRow {
  CursorSignature signature;
  CursorKind kind;
};

constexpr std::array<BuiltInCursorRow, 6> kBuiltInCursors{{
    {{56, 80, 10, 10, 280, 4}, CursorKind::arrow},
    {{46, 44, 24, 22, 230, 4}, CursorKind::ibeam},
    {{64, 64, 26, 16, 64, 2}, CursorKind::hand},
    {{60, 48, 30, 24, 60, 2}, CursorKind::resize_ew},
    {{48, 56, 24, 28, 48, 2}, CursorKind::resize_ns},
    {{48, 48, 22, 22, 48, 2}, CursorKind::crosshair},
}};

uint32_t cursor_fnv1a(const CursorSignature& s) {
  uint32_t hash = 0x811C9DC5u;
  const std::array<int32_t, 6> words{s.width, s.height, s.hot_x, s.hot_y, s.representations, s.widest_pixels};
  for (int32_t word : words) {
    const auto bits = static_cast<uint32_t>(word);
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (bits >> shift) & 0xFFu;
      hash *= 16777619u;
    }
  }
  return hash;
}

}  // namespace

const char* cursor_kind_name(CursorKind kind) {
  switch (kind) {
    case CursorKind::arrow: return "arrow";
    case CursorKind::ibeam: return "ibeam";
    case CursorKind::hand: return "hand";
    case CursorKind::resize_ew: return "resize-ew";
    case CursorKind::resize_ns: return "resize-ns";
    case CursorKind::crosshair: return "crosshair";
  }
  return "arrow";
}

CursorSignature cursor_signature(const CursorImage& image) {
  CursorSignature s;
  s.width = cursor_half_points(image.width);
  s.height = cursor_half_points(image.height);
  s.hot_x = cursor_half_points(image.hot_x);
  s.hot_y = cursor_half_points(image.hot_y);
  int64_t widest = 0;
  for (int64_t w : image.representation_widths) widest = std::max(widest, w);
  s.widest_pixels = static_cast<int32_t>(std::clamp<int64_t>(widest, 0, 100'000));
  s.representations = static_cast<uint8_t>(std::min<std::size_t>(image.representation_widths.size(), 255));
  return s;
}

std::string cursor_name(const CursorSignature& signature, const CursorTable& learned) {
  for (const auto& [known, kind] : learned)
    if (known == signature) return cursor_kind_name(kind);
  for (const auto& row : kBuiltInCursors)
    if (row.signature == signature) return cursor_kind_name(row.kind);
  char buf[16];
  std::snprintf(buf, sizeof buf, "o%08x", cursor_fnv1a(signature));
  return buf;
}

CursorTable learn_cursor_table(CursorSource& source) {
  CursorTable table;
  for (auto& [image, kind] : source.standard()) table.emplace_back(cursor_signature(image), kind);
  return table;
}

}  // namespace pellakin::desktop::video::capture

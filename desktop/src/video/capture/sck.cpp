#include "desktop/src/video/capture/sck.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace pellakin::desktop::video::capture {
namespace {

// Whole points, written as a floating-point number (1440.0); null when not finite.
Json rounded_window_size(double v) {
  if (!std::isfinite(v)) return nullptr;
  return std::round(v);
}

bool worth_recording(const ContentWindow& w, pid_t self) {
  // Comparisons fail for a size that is not a number.
  return w.owner && w.height >= 100 && w.width >= 100 && w.layer == 0 && w.on_screen && w.owner->pid != self;
}

}  // namespace

Json list_capture_sources(const ShareableContent& content, pid_t self) {
  Json displays = Json::array(), windows = Json::array();
  for (const auto& d : content.displays)
    displays.push_back({{"id", d.id}, {"width", d.width}, {"height", d.height}, {"main", d.id == content.main_display}});
  for (const auto& w : content.windows) {
    if (!worth_recording(w, self)) continue;
    windows.push_back({{"id", w.id},
                       {"app", w.owner->name},
                       {"title", w.title.value_or("")},
                       {"w", rounded_window_size(w.width)},
                       {"h", rounded_window_size(w.height)}});
  }
  return {{"displays", std::move(displays)}, {"windows", std::move(windows)}};
}

}  // namespace pellakin::desktop::video::capture

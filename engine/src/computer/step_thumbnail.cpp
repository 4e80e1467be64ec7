#include "engine/src/computer/step_thumbnail.hpp"

#include "base/crypto/base64.hpp"
#include "engine/src/computer/front_window.hpp"
#include "engine/src/computer/off_limits.hpp"

namespace pellakin::computer {

std::optional<std::string> take_step_thumbnail(ComputerBackend& backend) {
  auto before = backend.front_window();
  if (!before) return std::nullopt;
  auto verdict = judge_front_window(backend);
  const auto* allowed = std::get_if<FrontAllowed>(&verdict);
  if (!allowed) return std::nullopt;
  auto focused = backend.focused_element_of_front();
  if (!focused || (*focused && is_secure_field(**focused))) return std::nullopt;
  std::optional<ScreenRegion> region;
  if (allowed->bounds) {
    const auto& b = *allowed->bounds;
    if (b.width <= 0 || b.height <= 0) return std::nullopt;
    region = ScreenRegion{b.x, b.y, static_cast<uint32_t>(b.width), static_cast<uint32_t>(b.height)};
  }
  auto shot = backend.capture_screenshot(region, kThumbnailSide);
  if (!shot || shot->jpeg.empty() || shot->jpeg.size() > kThumbnailBytes) return std::nullopt;
  // Another app came to the front meanwhile: the picture may show what it must not.
  auto after = backend.front_window();
  if (!after || after->app_name != before->app_name || after->bundle_id != before->bundle_id) return std::nullopt;
  return crypto::base64_encode(shot->jpeg);
}

void capture_step_thumbnail(core::Core& core, int64_t task_id, uint32_t seq) {
  std::optional<std::string> thumb;
  if (auto backend = core.computer.backend) thumb = take_step_thumbnail(*backend);
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  auto it = logs->by_task.find(task_id);
  if (it == logs->by_task.end()) return;
  for (auto& step : it->second.steps) {
    if (step.seq != seq) continue;
    step.thumb = std::move(thumb);
    step.thumbnail_due.reset();
    return;
  }
}

}  // namespace pellakin::computer

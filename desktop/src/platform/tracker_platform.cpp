#include "desktop/src/platform/tracker_platform.hpp"

namespace pellakin::desktop {
namespace {

class QuietTrackerPlatform final : public TrackerPlatform {
 public:
  bool has_idle_source() override { return false; }
  std::optional<double> idle_seconds() override { return std::nullopt; }
  bool accessibility_trusted() override { return false; }
  std::optional<tracker::FrontSample> frontmost() override { return std::nullopt; }
  void begin_activity() override {}
  void end_activity() override {}
};

}  // namespace

std::shared_ptr<TrackerPlatform> system_tracker_platform() { return std::make_shared<QuietTrackerPlatform>(); }

}  // namespace pellakin::desktop

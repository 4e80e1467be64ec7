#pragma once
// The system as the tracker's tests script it: no idle source and nothing in front unless a test
// sets them; the activity count shows whether tracking holds its activity.
#include <optional>

#include "desktop/src/platform/tracker_platform.hpp"

namespace pellakin::desktop::tracker {

class ScriptedTrackerPlatform final : public TrackerPlatform {
 public:
  bool has_idle_source() override { return idle.has_value(); }
  std::optional<double> idle_seconds() override { return idle; }
  bool accessibility_trusted() override { return true; }
  std::optional<FrontSample> frontmost() override { return front; }
  void begin_activity() override { ++activities; }
  void end_activity() override { --activities; }

  std::optional<double> idle;
  std::optional<FrontSample> front;
  int activities = 0;
};

}  // namespace pellakin::desktop::tracker

#pragma once
// What the tracker asks of the system: the idle time, the frontmost activity, whether this
// process may read other apps' windows, and the process activity held while tracking is on.
#include <memory>
#include <optional>

#include "desktop/src/tracker/activity_spans.hpp"

namespace pellakin::desktop {

class TrackerPlatform {
 public:
  virtual ~TrackerPlatform() = default;
  // Whether the system offers an idle time at all (looked up at tracking start).
  virtual bool has_idle_source() = 0;
  // Seconds since the last input; none when it cannot be read.
  virtual std::optional<double> idle_seconds() = 0;
  virtual bool accessibility_trusted() = 0;
  // What is in front; none when nothing is.
  virtual std::optional<tracker::FrontSample> frontmost() = 0;
  // Held from tracking start to tracking stop.
  virtual void begin_activity() = 0;
  virtual void end_activity() = 0;
};

// This system's back end: no front app and no idle source are known here yet.
std::shared_ptr<TrackerPlatform> system_tracker_platform();

}  // namespace pellakin::desktop

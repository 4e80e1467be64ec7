#pragma once
// What the tracker asks of the system: the idle time, the app in front and its window's texts,
// browser addresses through the automation bridge, whether this process may read other apps'
// windows, and the process activity held while tracking is on.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellakin::desktop {

namespace tracker {
struct SystemEvent;
}
// Called on the watchers' own threads; it only sends.
using SystemEventSink = std::function<void(const tracker::SystemEvent&)>;

struct FrontApp {
  std::string bundle_id;  // empty: the app has none
  std::optional<std::string> name;
  std::optional<std::string> bundle_path;
  int pid = 0;
};

struct FrontWindowTexts {
  std::optional<std::string> title;
  std::optional<std::string> document;  // a "file://" address
};

enum class AutomationPermission { granted, needs_consent, denied, not_running, unavailable };

class TrackerPlatform {
 public:
  virtual ~TrackerPlatform() = default;
  // Whether the system offers an idle time at all (looked up at tracking start).
  virtual bool has_idle_source() = 0;
  // Seconds since the last input; none when it cannot be read.
  virtual std::optional<double> idle_seconds() = 0;
  virtual bool accessibility_trusted() = 0;
  // The app in front; none when nothing is.
  virtual std::optional<FrontApp> front_app() = 0;
  // The focused window's title and document; each may be absent.
  virtual FrontWindowTexts window_texts(const FrontApp& app) = 0;
  // Never prompts the user.
  virtual AutomationPermission automation_permission(const std::string& bundle_id) = 0;
  // The text at a property path of a browser's window 1; none on any failure.
  virtual std::optional<std::string> automation_text(const std::string& bundle_id,
                                                     const std::vector<std::string>& path) = 0;
  // The app's category as the system describes it ("public.app-category.*"), empty when unknown.
  virtual std::string app_category(const FrontApp& app) = 0;
  // Starts the observers of app switches, the screen saver, sleep, power-off and the session
  // lock; they live as long as the process.
  virtual void watch_system_events(SystemEventSink) {}
  // Held from tracking start to tracking stop.
  virtual void begin_activity() = 0;
  virtual void end_activity() = 0;
};

// This system's back end.
std::shared_ptr<TrackerPlatform> system_tracker_platform();

}  // namespace pellakin::desktop

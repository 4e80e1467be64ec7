#pragma once
// The system as the tracker's tests script it: no idle source and nothing in front unless a test
// sets them; the activity count shows whether tracking holds its activity, the automation log
// which browsers were asked.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/tracker/activity_spans.hpp"

namespace pellakin::desktop::tracker {

class ScriptedTrackerPlatform final : public TrackerPlatform {
 public:
  bool has_idle_source() override { return idle.has_value(); }
  std::optional<double> idle_seconds() override { return idle; }
  bool accessibility_trusted() override { return trusted; }
  std::optional<FrontApp> front_app() override {
    if (!front) return std::nullopt;
    return FrontApp{front->bundle_id, front->name, bundle_path, 1};
  }
  FrontWindowTexts window_texts(const FrontApp&) override {
    if (!front) return {};
    return {front->title, front->document};
  }
  AutomationPermission automation_permission(const std::string& bundle_id) override {
    automation_log.push_back(bundle_id + " permission");
    return permission;
  }
  std::optional<std::string> automation_text(const std::string& bundle_id, const std::vector<std::string>& path) override {
    std::string key;
    for (const auto& p : path) key += (key.empty() ? "" : "/") + p;
    automation_log.push_back(bundle_id + " " + key);
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    return std::nullopt;
  }
  std::string app_category(const FrontApp&) override { return category; }
  void begin_activity() override { ++activities; }
  void end_activity() override { --activities; }

  std::optional<double> idle;
  // The raw reading: title and document as the window gives them, before any rule.
  std::optional<FrontSample> front;
  std::optional<std::string> bundle_path;
  bool trusted = true;
  AutomationPermission permission = AutomationPermission::granted;
  std::map<std::string, std::string> answers;  // "acTa/URL ", "mode", "cTab/pURL"
  std::vector<std::string> automation_log;
  std::string category;
  int activities = 0;
};

}  // namespace pellakin::desktop::tracker

#pragma once
// The system as the tracker's tests script it: no idle source and nothing in front unless a test
// sets them; the activity count shows whether tracking holds its activity, the automation log
// which browsers were asked.
#include <map>
#include <optional>
#include <set>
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
    return FrontApp{front->bundle_id, front->name, bundle_path, bundle_pid};
  }
  std::optional<AxValue> ax_copy_attribute(const AxElement& element, std::string_view name) override {
    if (!front) return std::nullopt;
    if (element.window == 0) return name == "AXFocusedWindow" ? std::optional<AxValue>(AxElement{element.pid, 1}) : std::nullopt;
    if (name == "AXTitle" && front->title) return *front->title;
    if (name == "AXDocument" && front->document) return *front->document;
    return std::nullopt;
  }
  std::optional<int32_t> automation_permission_status(const std::string& bundle_id, bool ask) override {
    automation_log.push_back(bundle_id + (ask ? " ask" : " permission"));
    return permission_status;
  }
  // Window 1's properties are keyed by their codes, outer first ("acTa/URL ").
  GetDataReply send_get_data(const std::string& bundle_id, const ObjectSpecifier& specifier) override {
    std::string key;
    for (std::size_t i = 1; i < specifier.steps.size(); ++i) {
      key += (key.empty() ? "" : "/") + four_char_text(specifier.steps[i].property);
    }
    automation_log.push_back(bundle_id + " " + key);
    if (auto it = answers.find(key); it != answers.end()) return {0, std::nullopt, it->second};
    return {0, -1728, std::nullopt};
  }
  bool app_installed(const std::string& bundle_id) override { return installed.contains(bundle_id); }
  bool app_running(const std::string& bundle_id) override { return running.contains(bundle_id); }
  void launch_app_hidden(const std::string& bundle_id) override { automation_log.push_back(bundle_id + " launch"); }
  std::string app_category(const FrontApp&) override { return category; }
  void begin_activity() override { ++activities; }
  void end_activity() override { --activities; }

  std::optional<double> idle;
  // The raw reading: title and document as the window gives them, before any rule.
  std::optional<FrontSample> front;
  std::optional<std::string> bundle_path;
  int bundle_pid = 1;
  bool trusted = true;
  std::optional<int32_t> permission_status = 0;
  std::set<std::string> installed;
  std::set<std::string> running;
  std::map<std::string, std::string> answers;  // "acTa/URL ", "mode", "cTab/pURL"
  std::vector<std::string> automation_log;
  std::string category;
  int activities = 0;
};

}  // namespace pellakin::desktop::tracker

#pragma once
// Tests only: a computer backend whose desktop is a few fields the test sets.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/computer/computer_backend.hpp"

namespace pellakin::computer::test {

// An interactive element of a scripted snapshot, its helper ref "@w1:<id>".
inline SnapshotNode scripted_node(std::string id, std::string role, std::string name) {
  SnapshotNode n;
  n.short_id = std::move(id);
  n.ref_id = "@w1:" + n.short_id;
  n.role = std::move(role);
  n.name = std::move(name);
  n.interactive = true;
  return n;
}

class ScriptedBackend : public ComputerBackend {
 public:
  Result<FrontWindow> front = fail("no front window");
  std::optional<BrowserPages> pages;
  Result<std::vector<ScreenWindow>> screen_windows = std::vector<ScreenWindow>{};
  Result<std::vector<AppEntry>> apps = std::vector<AppEntry>{};
  Result<std::vector<std::pair<std::string, std::string>>> titles = std::vector<std::pair<std::string, std::string>>{};
  Result<Snapshot> snapshot = Snapshot{};
  Result<std::vector<HelperDisplay>> displays = std::vector<HelperDisplay>{};
  Result<Screenshot> shot = fail("no screen");
  Result<std::vector<RaisedWindow>> layers = std::vector<RaisedWindow>{};
  Result<PermissionState> permissions = PermissionState{true, true, false};
  bool helper = true;
  int helper_checks = 0;
  std::vector<SnapshotRequest> snapshot_requests;
  std::vector<std::optional<ScreenRegion>> captures;
  // Runs after each capture: the desktop may change while a screenshot is taken.
  std::function<void()> after_capture;

  bool helper_available() override {
    ++helper_checks;
    return helper;
  }
  Result<PermissionState> permission_state() override { return permissions; }
  Result<FrontWindow> front_window() override { return front; }
  std::optional<BrowserPages> read_browser_pages() override { return pages; }
  std::optional<FrontWindow> top_window() override { return std::nullopt; }
  Result<std::optional<Bounds>> app_window_frame(const std::string&) override { return std::optional<Bounds>(); }
  Result<std::optional<SnapshotNode>> focused_element_of_front() override { return focused; }
  Result<std::vector<AppEntry>> helper_list_apps() override { return apps; }
  Result<std::vector<std::pair<std::string, std::string>>> window_titles(const std::optional<std::string>&) override {
    return titles;
  }
  Result<Snapshot> helper_snapshot(const SnapshotRequest& request) override {
    snapshot_requests.push_back(request);
    return snapshot;
  }
  Status helper_click(const std::string& ref) override { return act("click " + ref); }
  Status helper_set_value(const std::string& ref, const std::string& value) override {
    return act("set " + ref + " " + value);
  }
  Status helper_press(const std::string& combo) override { return act("press " + combo); }
  Status helper_type(const std::string& text) override { return act("type " + text); }
  Status helper_scroll(const std::string& ref, const std::string& direction, uint32_t) override {
    return act("scroll " + ref + " " + direction);
  }
  Status open_app(const std::string& name) override { return act("open " + name); }
  Status open_url(const std::string& url) override { return act("open " + url); }
  Result<Screenshot> capture_screenshot(std::optional<ScreenRegion> region, uint32_t) override {
    captures.push_back(region);
    auto taken = shot;
    if (after_capture) after_capture();
    return taken;
  }
  Result<std::vector<HelperDisplay>> helper_list_displays() override { return displays; }
  Result<std::vector<ScreenWindow>> list_screen_windows() override { return screen_windows; }
  Result<std::vector<RaisedWindow>> raised_windows() override { return layers; }
  Status mouse_action(const MouseAction& m, const StopFlag&) override {
    return act("mouse " + std::to_string(m.x) + "," + std::to_string(m.y));
  }
  Status click_element_by_mouse(const std::string& ref, const std::optional<Bounds>&, const StopFlag&) override {
    return act("real click " + ref);
  }
  void release_held_buttons() override { released += 1; }
  void raise_stop_generation() override {}
  std::optional<InputActivity> input_activity() override { return input; }
  Result<bool> helper_wait(const HelperWaitRequest&, const StopFlag&) override { return false; }

  std::atomic<int> released{0};
  // The actions performed, in order; each answers `act_result` (until scripted: a failure), then
  // `after_action` runs.
  std::vector<std::string> performed;
  Status act_result = fail("not scripted");
  std::function<void()> after_action;
  std::optional<InputActivity> input;
  Result<std::optional<SnapshotNode>> focused = std::optional<SnapshotNode>();

 private:
  Status act(std::string what) {
    performed.push_back(std::move(what));
    auto result = act_result;
    if (after_action) after_action();
    return result;
  }
};

}  // namespace pellakin::computer::test

#include "engine/src/computer/real_computer.hpp"

#include "engine/src/computer/accessibility_snapshot.hpp"
#include "engine/src/computer/desktop_readers.hpp"
#include "engine/src/computer/element_actions.hpp"
#include "engine/src/computer/helper_request.hpp"
#include "engine/src/computer/mouse_actions.hpp"
#include "engine/src/computer/screenshot.hpp"

namespace pellakin::computer {

RealComputer::RealComputer(RealComputerSetup setup)
    : setup_(std::move(setup)), generation_(setup_.stop_generation ? setup_.stop_generation : &own_generation_) {}

bool RealComputer::helper_available() { return ensure_helper(*this).has_value(); }

Result<PermissionState> RealComputer::permission_state() { return computer::permission_state(*this); }

Result<FrontWindow> RealComputer::front_window() { return computer::front_window(*this); }

std::optional<BrowserPages> RealComputer::read_browser_pages() { return computer::read_browser_pages(*this); }

std::optional<FrontWindow> RealComputer::top_window() { return computer::top_window(*this); }

Result<std::optional<Bounds>> RealComputer::app_window_frame(const std::string& app) {
  return computer::app_window_frame(*this, app);
}

Result<std::optional<SnapshotNode>> RealComputer::focused_element_of_front() {
  return computer::focused_element_of_front(*this);
}

Result<std::vector<AppEntry>> RealComputer::helper_list_apps() { return computer::helper_list_apps(*this); }

Result<std::vector<std::pair<std::string, std::string>>> RealComputer::window_titles(const std::optional<std::string>& app) {
  return computer::window_titles(*this, app);
}

Result<Snapshot> RealComputer::helper_snapshot(const SnapshotRequest& request) {
  return computer::helper_snapshot(*this, request);
}

Status RealComputer::helper_click(const std::string& ref) { return computer::helper_click(*this, ref); }

Status RealComputer::helper_set_value(const std::string& ref, const std::string& value) {
  return computer::helper_set_value(*this, ref, value);
}

Status RealComputer::helper_press(const std::string& combo) { return computer::helper_press(*this, combo); }

Status RealComputer::helper_type(const std::string& text) { return computer::helper_type(*this, text); }

Status RealComputer::helper_scroll(const std::string& ref, const std::string& direction, uint32_t amount) {
  return computer::helper_scroll(*this, ref, direction, amount);
}

Status RealComputer::open_app(const std::string& name) { return computer::open_app(*this, name); }

Status RealComputer::open_url(const std::string& url) { return computer::open_url(*this, url); }

Result<Screenshot> RealComputer::capture_screenshot(std::optional<ScreenRegion> region, uint32_t max_side) {
  return computer::capture_screenshot(*this, region, max_side);
}

Result<std::vector<HelperDisplay>> RealComputer::helper_list_displays() { return computer::helper_list_displays(*this); }

Result<std::vector<ScreenWindow>> RealComputer::list_screen_windows() { return computer::list_screen_windows(*this); }

Result<std::vector<RaisedWindow>> RealComputer::raised_windows() { return computer::raised_windows(*this); }

Status RealComputer::mouse_action(const MouseAction& action, const StopFlag& stop) {
  return computer::mouse_action(*this, action, stop);
}

Status RealComputer::click_element_by_mouse(const std::string& ref, const std::optional<Bounds>& bounds,
                                            const StopFlag& stop) {
  return computer::click_element_by_mouse(*this, ref, bounds, stop);
}

void RealComputer::release_held_buttons() { computer::release_held_buttons(*this); }

void RealComputer::raise_stop_generation() { generation_->fetch_add(1); }

std::optional<InputActivity> RealComputer::input_activity() { return computer::input_activity(*this); }

Result<bool> RealComputer::helper_wait(const HelperWaitRequest& request, const StopFlag& stop) {
  return computer::helper_wait(*this, request, stop);
}

}  // namespace pellakin::computer

#pragma once
// What is on the desktop: the front app and window, the windows on screen and above the normal
// layer, the apps and displays the helper lists, the user's last input. They answer only when
// sure; a guess becomes none or a failure text.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/platform/mac_system.hpp"

namespace pellakin::computer {

class RealComputer;

struct HelperWindow {
  std::string id;
  std::string app_name;
  std::string title;
  std::optional<Bounds> bounds;
  bool focused = false;
};

// The elements of a reply's list: the data itself when it is an array, else the first array
// member of an object (keys in byte order).
std::vector<Json> reply_array_items(const Json& data);

Result<std::vector<HelperWindow>> helper_list_windows(RealComputer& computer, const std::optional<std::string>& app);
Result<std::vector<std::pair<std::string, std::string>>> window_titles(RealComputer& computer,
                                                                       const std::optional<std::string>& app);
Result<FrontWindow> front_window(RealComputer& computer);
// The pages of the browser in front, read by the helper; none unless every step is sure.
std::optional<BrowserPages> read_browser_pages(RealComputer& computer);
bool is_known_browser(const std::optional<std::string>& bundle_id);
// Both trimmed titles are non-empty and one begins with the other.
bool titles_match(std::string_view a, std::string_view b);
std::optional<FrontWindow> top_window(RealComputer& computer);
Result<std::vector<ScreenWindow>> list_screen_windows(RealComputer& computer);

bool is_own_overlay_window(const platform::SystemWindow& window, pid_t own_pid);
// One window of the system list as computer use shows it, or none (skipped); `focus_taken`
// carries across one pass over the list.
std::optional<ScreenWindow> screen_window_of(const platform::SystemWindow& window,
                                             const std::optional<platform::FrontApp>& front, pid_t own_pid,
                                             bool* focus_taken);

Result<std::optional<Bounds>> app_window_frame(RealComputer& computer, const std::string& app);
Result<std::vector<RaisedWindow>> raised_windows(RealComputer& computer);
Result<std::vector<AppEntry>> helper_list_apps(RealComputer& computer);
Result<std::vector<HelperDisplay>> helper_list_displays(RealComputer& computer);

void release_held_buttons(RealComputer& computer);
std::optional<InputActivity> input_activity(RealComputer& computer);

// The front app through the desktop layer; none when it cannot be told.
std::optional<platform::FrontApp> read_front_app(RealComputer& computer);

}  // namespace pellakin::computer

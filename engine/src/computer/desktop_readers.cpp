#include "engine/src/computer/desktop_readers.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"
#include "engine/src/computer/helper_request.hpp"
#include "base/http/url.hpp"
#include "engine/src/computer/real_computer.hpp"

namespace pellakin::computer {
namespace {

constexpr std::string_view kOwnName = "Pellakin";
constexpr std::string_view kCursorTitle = "Pellakin cursor";
constexpr std::string_view kNotchTitle = "Pellakin notch";

bool is_normal(const platform::SystemWindow& w) { return w.layer == 0 && w.alpha > 0 && w.width > 2; }

Bounds bounds_of(const platform::SystemWindow& w) { return Bounds{w.x, w.y, w.width, w.height}; }

// The engine's own name in the forms an app text may take.
bool is_own_app_name(std::string_view name) {
  std::string n = text::to_lower(text::trim(name));
  if (n.ends_with(".app")) n.resize(n.size() - 4);
  n = std::string(text::trim(n));
  return n == "pellakin" || n == "com.pellakin" || n == "com.pellakin.app";
}

std::vector<platform::SystemWindow> window_list_or_empty(platform::MacSystem& system) {
  auto list = system.system_window_list();
  return list ? std::move(*list) : std::vector<platform::SystemWindow>{};
}

}  // namespace

std::optional<platform::FrontApp> read_front_app(RealComputer& computer) {
  const auto& system = computer.setup().system;
  if (!system) return std::nullopt;
  auto app = system->front_app();
  if (!app) return std::nullopt;
  return std::move(*app);
}

std::vector<Json> reply_array_items(const Json& data) {
  if (data.is_array()) return std::vector<Json>(data.begin(), data.end());
  if (data.is_object()) {
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      const Json& member = data[key];
      if (member.is_array()) return std::vector<Json>(member.begin(), member.end());
    }
  }
  return {};
}

Result<std::vector<HelperWindow>> helper_list_windows(RealComputer& computer, const std::optional<std::string>& app) {
  std::vector<std::string> args{"list-windows"};
  if (app) {
    auto name = check_name(*app, 200);
    if (!name) return std::unexpected(name.error());
    args.push_back("--app=" + *name);
  }
  auto data = helper_call_args(computer, std::move(args), std::nullopt);
  if (!data) return std::unexpected(data.error());
  std::vector<HelperWindow> out;
  for (const Json& item : reply_array_items(*data)) {
    HelperWindow w;
    if (item.is_object()) {
      if (auto id = item.find("id"); id != item.end()) w.id = id->is_string() ? id->get<std::string>() : json::write(*id);
      w.app_name = json_first_string(item, {"app_name", "app"});
      w.title = json_first_string(item, {"title", "name"});
      w.focused = json_any_true(item, {"is_focused", "focused"});
      w.bounds = json_element_bounds(item);
    }
    out.push_back(std::move(w));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> window_titles(RealComputer& computer,
                                                                       const std::optional<std::string>& app) {
  auto windows = helper_list_windows(computer, app);
  if (!windows) return std::unexpected(windows.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& w : *windows) out.emplace_back(std::move(w.app_name), std::move(w.title));
  return out;
}

Result<FrontWindow> front_window(RealComputer& computer) {
  const auto& system = computer.setup().system;
  auto front = read_front_app(computer);
  if (!front) {
    auto windows = helper_list_windows(computer, std::nullopt);
    if (!windows) return std::unexpected(windows.error());
    std::vector<const HelperWindow*> focused;
    for (const auto& w : *windows) {
      // Neither of the engine's own overlays is a window the user works in.
      if (w.focused && w.title != kCursorTitle && w.title != kNotchTitle) focused.push_back(&w);
    }
    if (focused.size() != 1) return fail("cannot tell which app is in front");
    return FrontWindow{focused[0]->app_name, focused[0]->title, std::nullopt, focused[0]->bounds, true};
  }
  const pid_t own = system->own_pid();
  FrontWindow out;
  out.bundle_id = front->bundle_id;
  out.front_app = true;
  out.app_name = front->pid == own ? std::string(kOwnName) : front->name;
  bool found = false;
  for (const auto& w : window_list_or_empty(*system)) {
    if (is_normal(w) && w.owner_pid == front->pid) {
      out.title = w.title;
      out.bounds = bounds_of(w);
      found = true;
      break;
    }
  }
  if (!found && front->pid != own) {
    if (auto windows = helper_list_windows(computer, std::nullopt)) {
      auto it = std::find_if(windows->begin(), windows->end(), [](const HelperWindow& w) { return w.focused; });
      if (it != windows->end() && text::ascii_iequals(it->app_name, front->name)) out.title = it->title;
    }
  }
  return out;
}

bool is_known_browser(const std::optional<std::string>& bundle_id) {
  if (!bundle_id) return false;
  static constexpr std::string_view known[] = {
      "com.google.chrome", "com.google.chrome.beta", "com.google.chrome.dev", "com.google.chrome.canary",
      "org.chromium.chromium", "com.apple.safari", "com.apple.safaritechnologypreview", "org.mozilla.firefox",
      "org.mozilla.firefoxdeveloperedition", "com.microsoft.edgemac", "com.brave.browser", "company.thebrowser.browser",
      "com.operasoftware.opera", "com.vivaldi.vivaldi",
      // The same browsers by their ids on this desktop.
      "firefox", "firefox-esr", "chromium", "google-chrome", "brave-browser", "microsoft-edge", "vivaldi", "opera"};
  const std::string id = text::to_lower(text::trim(*bundle_id));
  return std::find(std::begin(known), std::end(known), id) != std::end(known);
}

bool titles_match(std::string_view a_in, std::string_view b_in) {
  std::string_view a = text::trim(a_in), b = text::trim(b_in);
  return !a.empty() && !b.empty() && (a.starts_with(b) || b.starts_with(a));
}

std::optional<BrowserPages> read_browser_pages(RealComputer& computer) {
  auto front = read_front_app(computer);
  if (!front || !is_known_browser(front->bundle_id)) return std::nullopt;
  auto name = name_or_none(front->name);
  if (!name) return std::nullopt;
  auto data = helper_call_args(computer, {"browser-pages", "--app=" + *name}, std::nullopt);
  if (!data || !data->is_object()) return std::nullopt;
  const std::string focused = json_first_string(*data, {"focused_title"});
  auto titles = data->find("titles");
  auto urls = data->find("urls");
  if (focused.empty() || titles == data->end() || !titles->is_array() || titles->empty() || urls == data->end() ||
      !urls->is_array() || urls->empty()) {
    return std::nullopt;
  }
  int matching = 0;
  for (const auto& t : *titles) {
    if (!t.is_string()) return std::nullopt;
    matching += titles_match(t.get_ref<const std::string&>(), focused);
  }
  if (matching != 1) return std::nullopt;
  BrowserPages pages{front->name, focused, {}};
  for (const auto& url : *urls) {
    auto host = url.is_string() ? http::url_host(url.get_ref<const std::string&>()) : std::nullopt;
    if (!host) return std::nullopt;
    pages.hosts.push_back(std::move(*host));
  }
  return pages;
}

std::optional<FrontWindow> top_window(RealComputer& computer) {
  auto front = read_front_app(computer);
  if (!front) return std::nullopt;
  const auto& system = computer.setup().system;
  const pid_t own = system->own_pid();
  auto windows = window_list_or_empty(*system);
  if (front->pid == own) {
    for (const auto& w : windows) {
      if (w.layer == 0 && w.owner_pid != own && w.width > 2 && w.height > 2 && w.alpha > 0) {
        return FrontWindow{w.owner, w.title, std::nullopt, std::nullopt, false};
      }
    }
    return std::nullopt;
  }
  FrontWindow out{front->name, "", front->bundle_id, std::nullopt, true};
  for (const auto& w : windows) {
    if (is_normal(w) && w.owner_pid == front->pid) {
      out.title = w.title;
      break;
    }
  }
  return out;
}

bool is_own_overlay_window(const platform::SystemWindow& window, pid_t own_pid) {
  if (window.owner_pid != own_pid) return false;
  if (window.title == kCursorTitle || window.title == kNotchTitle) return true;
  return window.title.empty() && (window.layer == 3 || window.layer == 26);
}

std::optional<ScreenWindow> screen_window_of(const platform::SystemWindow& w, const std::optional<platform::FrontApp>& front,
                                             pid_t own_pid, bool* focus_taken) {
  if (w.alpha <= 0 || w.width <= 2 || w.height <= 2 || w.layer < 0 || is_own_overlay_window(w, own_pid)) {
    return std::nullopt;
  }
  ScreenWindow out;
  if (!*focus_taken && w.layer == 0 && front && w.owner_pid == front->pid) {
    out.focused = true;
    *focus_taken = true;
  }
  if (w.owner_pid == own_pid) {
    out.app_name = std::string(kOwnName);
  } else if (w.layer == 24 && (w.owner == "Window Server" || w.title == "Menubar")) {
    out.app_name = front && !front->name.empty() ? front->name : "SystemUIServer";
  } else {
    out.app_name = w.owner;
  }
  out.title = w.title;
  out.bounds = bounds_of(w);
  out.from_system_list = true;
  return out;
}

Result<std::vector<ScreenWindow>> list_screen_windows(RealComputer& computer) {
  const auto& system = computer.setup().system;
  auto list = system ? system->system_window_list() : Result<std::vector<platform::SystemWindow>>(fail("none"));
  std::vector<ScreenWindow> out;
  if (!list) {
    auto windows = helper_list_windows(computer, std::nullopt);
    if (!windows) return std::unexpected(windows.error());
    for (auto& w : *windows) out.push_back(ScreenWindow{std::move(w.app_name), std::move(w.title), w.bounds, w.focused, false});
    return out;
  }
  auto front = read_front_app(computer);
  const pid_t own = system->own_pid();
  bool focus_taken = false;
  for (const auto& w : *list) {
    if (auto shown = screen_window_of(w, front, own, &focus_taken)) out.push_back(std::move(*shown));
  }
  return out;
}

Result<std::optional<Bounds>> app_window_frame(RealComputer& computer, const std::string& app) {
  if (const auto& system = computer.setup().system) {
    if (auto list = system->system_window_list()) {
      const pid_t own = system->own_pid();
      const bool own_app = is_own_app_name(app);
      for (const auto& w : *list) {
        if (w.layer != 0 || w.width <= 2) continue;
        if (own_app ? w.owner_pid == own : text::ascii_iequals(w.owner, app)) return std::optional<Bounds>(bounds_of(w));
      }
    }
  }
  auto windows = helper_list_windows(computer, app);
  if (!windows) return std::unexpected(windows.error());
  for (const auto& w : *windows) {
    if (w.focused && w.bounds) return std::optional<Bounds>(w.bounds);
  }
  for (const auto& w : *windows) {
    if (w.bounds) return std::optional<Bounds>(w.bounds);
  }
  return std::optional<Bounds>();
}

Result<std::vector<RaisedWindow>> raised_windows(RealComputer& computer) {
  const auto& system = computer.setup().system;
  if (!system) return fail("the window list is not available");
  auto list = system->system_window_list();
  if (!list) return std::unexpected(list.error());
  const pid_t own = system->own_pid();
  std::vector<RaisedWindow> out;
  for (const auto& w : *list) {
    if (w.layer > 0 && w.alpha > 0 && !is_own_overlay_window(w, own)) out.push_back(RaisedWindow{w.owner, bounds_of(w), w.layer});
  }
  return out;
}

Result<std::vector<AppEntry>> helper_list_apps(RealComputer& computer) {
  auto data = helper_call(computer, {"list-apps"});
  if (!data) return std::unexpected(data.error());
  std::vector<AppEntry> out;
  for (const Json& item : reply_array_items(*data)) {
    AppEntry entry;
    entry.name = json_first_string(item, {"name", "app_name"});
    std::string bundle = json_first_string(item, {"bundle_id"});
    if (!bundle.empty()) entry.bundle_id = bundle;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<HelperDisplay>> helper_list_displays(RealComputer& computer) {
  auto data = helper_call(computer, {"list-displays"});
  if (!data) return std::unexpected(data.error());
  Json list = Json::array();
  for (Json& item : reply_array_items(*data)) list.push_back(std::move(item));
  std::vector<HelperDisplay> out;
  std::size_t index = 0;
  while (auto display = next_display(list, &index)) out.push_back(std::move(*display));
  return out;
}

void release_held_buttons(RealComputer& computer) {
  const auto& system = computer.setup().system;
  if (!system) return;
  auto at = system->mouse_location().value_or(platform::MousePoint{0, 0});
  for (int button : system->pressed_mouse_buttons()) {
    platform::MouseEvent up;
    up.kind = platform::MouseEvent::Kind::up;
    up.button = button;
    up.click_count = 1;
    up.point = at;
    (void)system->post_mouse_event(up);
  }
}

std::optional<InputActivity> input_activity(RealComputer& computer) {
  const auto& system = computer.setup().system;
  if (!system) return std::nullopt;
  auto at = system->mouse_location();
  auto key = system->seconds_since_input(platform::InputClass::key_press);
  auto mouse = system->seconds_since_input(platform::InputClass::mouse_press);
  if (!at || !key || !mouse) return std::nullopt;
  return InputActivity{at->x, at->y, *key, *mouse};
}

}  // namespace pellakin::computer

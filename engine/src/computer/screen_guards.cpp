#include "engine/src/computer/screen_guards.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/computer/front_window.hpp"
#include "engine/src/computer/off_limits.hpp"

namespace pellakin::computer {
namespace {

bool guard_point_in(const Bounds& b, std::pair<int32_t, int32_t> p) {
  return b.x <= p.first && p.first < b.x + b.width && b.y <= p.second && p.second < b.y + b.height;
}

// A pointer action stays within the front window and over the app in front.
bool action_inside_front_window(const GuardedAction& g) {
  if (!g.point) return true;
  if (!g.front || !g.front->bounds) return false;
  for (const auto& p : {g.point, g.drop})
    if (p && !guard_point_in(*g.front->bounds, *p)) return false;
  return g.app_under_point && text::ascii_lower(*g.app_under_point) == text::ascii_lower(g.app_in_front);
}

bool is_escape_alone(const ComputerAction& action) {
  const auto* key = std::get_if<act::Key>(&action);
  if (!key) return false;
  const std::string keys = text::ascii_lower(text::trim(key->keys));
  return keys == "esc" || keys == "escape";
}

}  // namespace

std::optional<std::string> open_url_refusal(std::string_view address) {
  const std::string url = text::ascii_lower(text::trim(address));
  if (!url.starts_with("http://") && !url.starts_with("https://")) return "only http and https pages may be opened";
  if (mentions_own_product(url)) return "Corvessa's own pages are off limits to assistants";
  if (auto word = bank_word(url)) return fmt::format("the page looks like a bank or payment page (\"{}\")", *word);
  return std::nullopt;
}

std::optional<std::string> screen_guards(ComputerBackend& backend, const GuardedAction& g) {
  const ComputerAction& action = g.action;
  std::optional<BrowserPages> page;
  if (action_inside_front_window(g)) page = backend.read_browser_pages();
  const std::string front_title = g.front ? g.front->title : "";
  std::optional<std::string> exempt;
  if (title_is_outside_page(g.app_in_front, front_title, page)) exempt = front_title;

  auto layered = backend.raised_windows();
  const std::vector<RaisedWindow> layers = layered ? std::move(*layered) : std::vector<RaisedWindow>{};
  if (!is_escape_alone(action)) {
    for (const auto& w : layers) {
      if (w.layer < 8) continue;
      const bool menu_bar_item = w.layer == 25 && w.bounds.y < 2 && w.bounds.height < 46;
      if (!menu_bar_item && is_off_limits_app(w.owner))
        return "a menu or panel of an app that is off limits to assistants is open (press the escape key alone to "
               "close it, nothing else)";
    }
  }
  std::vector<std::pair<int32_t, int32_t>> points;
  if (g.point) points.push_back(*g.point);
  if (g.drop) points.push_back(*g.drop);
  for (const auto& p : points)
    for (const auto& w : layers)
      if (w.layer == 25 && guard_point_in(w.bounds, p)) return "the icons on the right of the menu bar are off limits to assistants";
  if (points.size() == 2)
    for (const auto& p : points)
      for (const auto& w : layers)
        if (w.layer == 24 && guard_point_in(w.bounds, p)) return "a drag that starts or ends in the menu bar is off limits to assistants";

  if (const auto* open = std::get_if<act::OpenApp>(&action)) return off_limits_reason({open->app}, {}, std::nullopt);
  if (const auto* url = std::get_if<act::OpenUrl>(&action)) return open_url_refusal(url->url);
  std::vector<std::string> names{g.target_app, g.app_in_front};
  if (g.drop_app) names.push_back(*g.drop_app);
  std::vector<std::string> titles{g.window_title, front_title};
  if (auto reason = off_limits_reason(names, titles, exempt)) return reason;
  if (page_is_own(g.app_in_front, front_title, page)) return "a Corvessa page is in front";
  return std::nullopt;
}

}  // namespace pellakin::computer

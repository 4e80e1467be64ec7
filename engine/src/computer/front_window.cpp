#include "engine/src/computer/front_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text/utf8.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/desktop_readers.hpp"
#include "engine/src/computer/off_limits.hpp"
#include "engine/src/connector/connector_state.hpp"

namespace pellakin::computer {
namespace {

std::string normalize_host(std::string_view host) {
  std::string_view h = text::trim(host);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return text::to_lower(h);
}

bool belongs_to_service(const std::string& h) {
  for (const auto& s : connector::service_hosts()) {
    if (h == s) return true;
    if (h.size() > s.size() + 1 && h.ends_with(s) && h[h.size() - s.size() - 1] == '.') return true;
  }
  return false;
}

bool is_public_outside_host(std::string_view raw) {
  if (raw.empty()) return false;
  const std::string h = normalize_host(raw);
  if (h.empty() || h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local") || h == "0.0.0.0" ||
      h.starts_with("127.") || h == "::1" || h.find('.') == std::string::npos ||
      h.find("corvessa") != std::string::npos || belongs_to_service(h))
    return false;
  return true;
}

bool same_page(const std::string& app, const std::string& title, const std::optional<BrowserPages>& page) {
  return page && page->app_name == app && titles_match(page->title, title);
}

ScreenRect rect_of(const Bounds& b) { return ScreenRect{b.x, b.y, b.width, b.height}; }

bool big_enough(const std::optional<Bounds>& b) { return b && b->width >= 120 && b->height >= 60; }

}  // namespace

bool title_is_outside_page(const std::string& app, const std::string& title, const std::optional<BrowserPages>& page) {
  if (!mentions_own_product(title) || !same_page(app, title, page) || page->hosts.empty()) return false;
  return std::all_of(page->hosts.begin(), page->hosts.end(), is_public_outside_host);
}

bool page_is_own(const std::string& app, const std::string& title, const std::optional<BrowserPages>& page) {
  if (!same_page(app, title, page)) return false;
  return std::any_of(page->hosts.begin(), page->hosts.end(), [](const std::string& raw) {
    const std::string h = normalize_host(raw);
    return h.find("corvessa") != std::string::npos || belongs_to_service(h);
  });
}

OwnWindowJudgement judge_own_window(ComputerBackend& backend, const FrontWindow& front) {
  std::optional<BrowserPages> page = backend.read_browser_pages();
  OwnWindowJudgement out;
  if (title_is_outside_page(front.app_name, front.title, page)) out.cleared_title = front.title;
  out.refusal = off_limits_reason({front.app_name, front.bundle_id.value_or("")}, {front.title}, out.cleared_title);
  if (out.refusal && *out.refusal == "a Corvessa window is in front" && !page &&
      is_known_browser(front.bundle_id))
    out.refusal = "a Corvessa window is in front (judged by its title: the page's address could not be read)";
  if (!out.refusal && page_is_own(front.app_name, front.title, page)) out.refusal = "a Corvessa page is in front";
  return out;
}

std::vector<std::pair<std::size_t, ScreenRect>> off_limits_windows(const std::vector<ScreenWindow>& windows,
                                                                   std::optional<std::size_t> front) {
  std::vector<std::pair<std::size_t, ScreenRect>> out;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    if ((front && *front == i) || !big_enough(w.bounds)) continue;
    const std::string app = text::to_lower(w.app_name);
    bool off = false;
    if (app.find("corvessa") != std::string::npos || app.find("pellakin") != std::string::npos)
      off = bank_word(w.title).has_value();
    else
      off = off_limits_reason({w.app_name}, {}, std::nullopt).has_value() || bank_word(w.title).has_value();
    if (off) out.emplace_back(i, rect_of(*w.bounds));
  }
  return out;
}

bool covers_front_window(const std::vector<std::pair<std::size_t, ScreenRect>>& candidates, std::size_t front_index,
                         const ScreenWindow& front_row) {
  if (!front_row.bounds) return false;
  const ScreenRect f = rect_of(*front_row.bounds);
  // Sums in 64 bits: windows far off screen must not wrap around.
  auto overlaps = [&](const ScreenRect& c) {
    const int64_t cx = c.x, cy = c.y, fx = f.x, fy = f.y;
    return cx < fx + f.width && fx < cx + c.width && cy < fy + f.height && fy < cy + c.height;
  };
  for (const auto& [pos, c] : candidates) {
    if (!overlaps(c)) continue;
    if (!front_row.from_system_list || pos < front_index) return true;
  }
  return false;
}

FrontVerdict judge_front_window(ComputerBackend& backend) {
  auto front = backend.front_window();
  if (!front || front->app_name.empty()) return FrontRefused{"could not tell which app is in front"};
  auto own = judge_own_window(backend, *front);
  if (own.refusal) return FrontRefused{*own.refusal};
  auto windows = backend.list_screen_windows();
  if (!windows) return FrontRefused{"could not read which windows are on screen"};
  auto refuses = [&](const ScreenWindow& row) {
    const bool same = text::ascii_iequals(row.app_name, front->app_name);
    std::optional<std::string> cleared = same ? own.cleared_title : std::nullopt;
    return off_limits_reason({row.app_name}, {row.title}, cleared).has_value();
  };
  for (const auto& row : *windows) {
    if (!row.focused) continue;
    if (refuses(row)) return FrontRefused{fmt::format("{} is in front", clip_one_line(row.app_name, 60))};
    break;
  }
  std::optional<std::size_t> front_index;
  for (std::size_t i = 0; i < windows->size(); ++i) {
    const auto& row = (*windows)[i];
    if (row.focused && big_enough(row.bounds) && text::ascii_iequals(row.app_name, front->app_name)) {
      front_index = i;
      break;
    }
  }
  if (front_index) {
    const auto& row = (*windows)[*front_index];
    if (off_limits_reason({row.app_name}, {row.title}, own.cleared_title))
      return FrontRefused{fmt::format("{} is in front", clip_one_line(row.app_name, 60))};
  }
  auto candidates = off_limits_windows(*windows, front_index);
  if (candidates.empty()) return FrontAllowed{};
  if (!front_index) return FrontRefused{"an app assistants may not see is on screen and the front window is unknown"};
  const auto& row = (*windows)[*front_index];
  if (covers_front_window(candidates, *front_index, row))
    return FrontRefused{"an app assistants may not see covers part of the front window"};
  return FrontAllowed{rect_of(*row.bounds)};
}

}  // namespace pellakin::computer

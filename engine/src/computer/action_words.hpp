#pragma once
// Small rules over what agents write: key combinations, messaging apps, words that mark a
// consequential action, web addresses, and whether a screen point lies on the engine's own
// windows. Pure functions over their arguments.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/computer/computer_backend.hpp"

namespace pellakin::computer {

struct ActionKeys {
  std::set<std::string> modifiers;  // among alt, cmd, ctrl, fn, shift
  std::string key;                  // canonical; empty when none is named
};

ActionKeys parse_action_keys(std::string_view keys);
// "the URL is not http or https", or none.
std::optional<std::string> check_http_url(std::string_view url);
bool is_messaging_app(std::string_view app);
// The first risky word of the text, else the first risky phrase in it (words joined by a space).
std::optional<std::string> find_risky_words(std::string_view text);

inline bool is_overlay_title(std::string_view title) { return title == "Pellakin cursor" || title == "Pellakin notch"; }
// The window under the point, overlays and windows without bounds skipped; in a list without
// depth order the focused windows are searched first.
const ScreenWindow* window_at_point(const std::vector<ScreenWindow>& windows, int32_t x, int32_t y);
bool point_on_own_window(const std::vector<ScreenWindow>& windows, int32_t x, int32_t y);

}  // namespace pellakin::computer

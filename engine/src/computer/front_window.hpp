#pragma once
// The judgement of the window in front before the engine acts on the screen or pictures it:
// an off-limits app or page, the product's own pages in a browser, or an off-limits window
// elsewhere on screen that covers it. Blocking: run on the blocking pool.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/tool_states.hpp"

namespace pellakin::computer {

struct FrontRefused {
  std::string sentence;
  bool operator==(const FrontRefused&) const = default;
};
struct FrontAllowed {
  std::optional<ScreenRect> bounds;  // keep to these when off-limits windows are elsewhere
  bool operator==(const FrontAllowed&) const = default;
};
using FrontVerdict = std::variant<FrontRefused, FrontAllowed>;

struct OwnWindowJudgement {
  std::optional<std::string> refusal;
  std::optional<std::string> cleared_title;
};

bool title_is_outside_page(const std::string& app, const std::string& title, const std::optional<BrowserPages>& page);
bool page_is_own(const std::string& app, const std::string& title, const std::optional<BrowserPages>& page);

OwnWindowJudgement judge_own_window(ComputerBackend& backend, const FrontWindow& front);
FrontVerdict judge_front_window(ComputerBackend& backend);

// The rows (position, bounds) that are off limits and big enough to matter, the front row left out.
std::vector<std::pair<std::size_t, ScreenRect>> off_limits_windows(const std::vector<ScreenWindow>& windows,
                                                                   std::optional<std::size_t> front);
bool covers_front_window(const std::vector<std::pair<std::size_t, ScreenRect>>& candidates, std::size_t front_index,
                         const ScreenWindow& front_row);

}  // namespace pellakin::computer

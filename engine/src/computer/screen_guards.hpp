#pragma once
// The extra guards of an action of a run the service handed over: no off-limits menu or panel
// open, no menu-bar icons, only plain web pages, and nothing off limits named or in front.
// Blocking: they read the desktop through the backend.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/tool_args.hpp"

namespace pellakin::computer {

// Why a web address may not be opened by a handed-over run, or none.
std::optional<std::string> open_url_refusal(std::string_view address);

struct GuardedAction {
  ComputerAction action;
  std::string app_in_front;
  std::optional<FrontWindow> front;
  // A pointer action's point and drop point in screen points, and the apps under them.
  std::optional<std::pair<int32_t, int32_t>> point;
  std::optional<std::pair<int32_t, int32_t>> drop;
  std::optional<std::string> app_under_point;
  std::optional<std::string> drop_app;
  std::string target_app;
  std::string window_title;  // the one the risk rules judged
};

// The refusal sentence, or none.
std::optional<std::string> screen_guards(ComputerBackend& backend, const GuardedAction& guarded);

}  // namespace pellakin::computer

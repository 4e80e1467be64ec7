#pragma once
// The pieces of agent-desktop-macos-helper on this desktop: the X11 side (windows, apps,
// displays, synthetic input through XTest) and the accessibility side (AT-SPI trees, refs and
// element actions). Each subcommand answers data or a `WorkerError`.
#include <X11/Xlib.h>
// Xlib defines `Status` as a macro, which the JSON reader's result type would meet.
#pragma push_macro("Status")
#undef Status
#include "base/json/json.hpp"
#pragma pop_macro("Status")
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pk_worker {

using JsonOut = nlohmann::ordered_json;

struct WorkerError {
  std::string code;
  std::string message;
  std::string delivery;  // "not_delivered" when nothing reached the app
};

struct WorkerResult {
  std::optional<JsonOut> data;
  WorkerError error;
  static WorkerResult ok(JsonOut value) { return {std::move(value), {}}; }
  static WorkerResult fail(std::string code, std::string message, std::string delivery = "") {
    return {std::nullopt, {std::move(code), std::move(message), std::move(delivery)}};
  }
};

// The options after the subcommand: "--name=value", "--name" (value empty) and plain words.
struct WorkerArgs {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;
  std::optional<std::string> option(const std::string& name) const;
  bool flag(const std::string& name) const { return option(name).has_value(); }
};

// ---- X11 ----

struct XWindowInfo {
  Window id = 0;
  pid_t pid = 0;
  std::string title;
  std::string app_class;     // WM_CLASS class
  std::string app_instance;  // WM_CLASS instance
  std::string app_id;        // _GTK_APPLICATION_ID
  int x = 0, y = 0, width = 0, height = 0;
  bool focused = false;
};

// The display, opened once; none without DISPLAY or a server.
Display* x_display();
// Top-level client windows, front first.
std::vector<XWindowInfo> x_client_windows();
// The window id of a helper window id "w-<decimal>".
std::optional<Window> parse_window_id(const std::string& text);
std::string app_name_of(const XWindowInfo& window);

WorkerResult list_windows(const WorkerArgs& args);
WorkerResult list_apps(const WorkerArgs& args);
WorkerResult list_displays(const WorkerArgs& args);
WorkerResult press_combo(const WorkerArgs& args);
// Wheel steps at a point: direction "up", "down", "left" or "right".
bool x_wheel(int x, int y, const std::string& direction, int steps);

// ---- AT-SPI ----

WorkerResult snapshot(const WorkerArgs& args);
WorkerResult find_elements(const WorkerArgs& args);
WorkerResult click_element(const WorkerArgs& args);
WorkerResult set_value(const WorkerArgs& args, const std::string& input);
WorkerResult type_into(const WorkerArgs& args, const std::string& input);
WorkerResult scroll_element(const WorkerArgs& args);
WorkerResult wait_for(const WorkerArgs& args);
// The addresses of the web pages in the app's focused window (a browser's tabs in view).
WorkerResult browser_pages(const WorkerArgs& args);

}  // namespace pk_worker

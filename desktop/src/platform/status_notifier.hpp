#pragma once
// The tray icon on Linux: a StatusNotifierItem on the session bus with its menu exported over
// dbusmenu. The panel's left click (Activate) carries the click point; a chosen row its id.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/platform/program_icon.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// The panel's click point as the icon's rectangle. On X11 the point is on the X screen, in its own
// pixels whatever scale windows are drawn at (a panel of GNOME's shell at 200% says 3000 where GDK
// says 1500); elsewhere in the session's logical points.
IconRect panel_click_icon(int x, int y, bool x11_screen);

class StatusNotifierItem {
 public:
  struct Callbacks {
    std::function<void(int x, int y)> activate;
    std::function<void(const std::string& id)> menu_row;
    // No panel's watcher is on the bus (at the start, or it went): the icon shows nowhere.
    // `went`: one was there and showed the icon until now.
    std::function<void(bool went)> no_panel;
    // A panel's watcher came on the bus: the icon shows.
    std::function<void()> panel;
  };
  // Main thread, with the loop running: the item registers with the panel's watcher whenever
  // one is on the bus.
  static Result<std::unique_ptr<StatusNotifierItem>> start(const std::string& id, const std::string& title,
                                                          ProgramIcon icon, Callbacks callbacks);
  ~StatusNotifierItem();

  void set_menu(const std::vector<TrayMenuRow>& rows);
  void set_title(const std::string& text);
  void set_tooltip(const std::string& text);
  // Where the panel last said it was clicked, as it said it, none before the first click.
  std::optional<std::pair<int, int>> last_click() const { return last_click_; }
  // A panel's watcher is on the bus and was told of the item: the icon, its menu and Quit can
  // be reached. False until the bus has answered whether one is there.
  bool shown() const;

  struct Impl;

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<std::pair<int, int>> last_click_;
};

}  // namespace pellakin::desktop

#pragma once
// Test helper: corvessa-ax-window, a GTK window with a label, a button and a password entry on
// a desktop session's accessibility bus, for the accessibility reader's and watcher's tests.
#include <map>
#include <string>
#include <utility>

#include "base/process/process.hpp"
#include "desktop/testing/desktop_session.hpp"

namespace pellakin::desktop::testing {

// Shown and focused, with the screen centres of its widgets ("entry", "save", ...). Its title
// must differ from its program name: GTK's unmapped leader window carries that name.
struct AxWindow {
  process::Child child;
  bool started = false;
  std::map<std::string, std::pair<int, int>> centres;
  std::string error;  // why the window is not there; empty when it is

  AxWindow(const DesktopSession& session, const std::string& title, const std::string& program);
  ~AxWindow();
  AxWindow(const AxWindow&) = delete;
  AxWindow& operator=(const AxWindow&) = delete;

  void click(const DesktopSession& session, const std::string& widget) const;
};

}  // namespace pellakin::desktop::testing

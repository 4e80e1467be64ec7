#pragma once
// Test helper: a desktop session for the GTK program — a virtual X display, the openbox window
// manager on it, a private session bus, and a runtime folder and home of its own, so that no
// socket or cache of one session (an application's accessibility socket, openbox's state) is
// seen by another running beside it.
#include <filesystem>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/testing/session_bus.hpp"
#include "base/testing/virtual_display.hpp"

namespace pellakin::desktop::testing {

using pellakin::testing::start_session_bus;

class DesktopSession {
 public:
  // `screen`: the virtual display's width x height x depth. Tests that record the screen take a
  // small one: every recorded frame is grabbed, piped and encoded whole.
  explicit DesktopSession(const std::filesystem::path& folder, const std::string& screen = kScreen);
  static constexpr const char* kScreen = "1280x900x24";
  // Empty when the session could not be made (the reason).
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_.display(); }
  const std::string& bus_address() const { return bus_address_; }
  // The environment a program of this session gets (a test may give it another private home).
  void apply(process::Command& command) const;
  // Runs a short helper program of the session to its end: its standard output.
  std::string output(const std::vector<std::string>& argv) const;

 private:
  pellakin::testing::VirtualDisplay display_;
  process::Child bus_;
  process::Child window_manager_;
  std::string bus_address_;
  std::filesystem::path runtime_dir_, home_;
  std::string error_;
};

// The standard output of a short helper program, its input and errors closed ("" when it
// cannot start).
std::string program_output(process::Command cmd);

}  // namespace pellakin::desktop::testing

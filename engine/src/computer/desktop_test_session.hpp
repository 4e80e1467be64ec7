#pragma once
// Tests only: a desktop of its own for computer use — Xvfb, a private session bus (which starts
// the accessibility bus when an app asks for it), openbox, and the GTK test window
// (engine/tests/fakes/desktop_test_window.py) — with the real helper pinned and the X11 layer.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/session_bus.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/virtual_display.hpp"
#include "engine/src/computer/desktop_readers.hpp"
#include "engine/src/computer/helper_pins.hpp"
#include "engine/src/computer/real_computer.hpp"
#include "engine/src/platform/x11_keyboard.hpp"
#include "engine/src/platform/x11_system.hpp"

namespace pellakin::computer::test {

inline constexpr const char* kTestWindowApp = "Pk-test-window";

// Sets a variable of the test process for the session's life (the helper's runs copy it).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct TestWindow {
  process::Child child;
  std::filesystem::path log;
  std::string text() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool logged(const std::string& line) const {
    return testing::eventually([&] { return ("\n" + text()).find("\n" + line + "\n") != std::string::npos; });
  }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
};

class DesktopTestSession {
 public:
  DesktopTestSession() {
    if (display_.display().empty()) {
      error = "Xvfb did not start";
      return;
    }
    display_var_.emplace("DISPLAY", display_.display());
    // A runtime folder and home of the session's own: the applications' accessibility sockets and
    // openbox's state would otherwise be shared with every session running beside it.
    std::error_code ec;
    std::filesystem::create_directories(dir / "home", ec);
    if (!ec) std::filesystem::create_directories(dir / "runtime", ec);
    if (!ec) std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all, ec);
    if (ec) {
      error = "session folders: " + ec.message();
      return;
    }
    runtime_var_.emplace("XDG_RUNTIME_DIR", (dir / "runtime").string());
    home_var_.emplace("HOME", (dir / "home").string());
    auto bus = testing::start_session_bus(dir / "bus");
    if (!bus) {
      error = bus.error();
      return;
    }
    bus_ = std::move(*bus);
    bus_var_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "bus").string());
    ::unsetenv("NO_AT_BRIDGE");
    auto wm = process::Command("openbox")
                  .std_in(process::Stdio::null)
                  .std_out(process::Stdio::null)
                  .std_err(process::Stdio::null)
                  .spawn();
    if (!wm) {
      error = "openbox: " + wm.error();
      return;
    }
    window_manager_ = std::move(*wm);
    connection_ = platform::open_x11_connection();
    system = std::make_shared<platform::X11System>(connection_);
    keyboard = std::make_shared<platform::X11Keyboard>(connection_);
  }

  // The real helper and tools, the X11 layer and the keymap probe; `change` adjusts the setup.
  std::unique_ptr<RealComputer> computer(const std::function<void(RealComputerSetup&)>& change = {}) {
    RealComputerSetup setup;
    setup.computer_dir = dir / "computer";
    setup.bundle_binaries = std::filesystem::path(PELLAKIN_HELPERS_DIR);
    setup.pins = built_helper_pin();
    setup.tools.open = std::string(PELLAKIN_HELPERS_DIR) + "/pk-open";
    setup.system = system;
    setup.keyboard = keyboard;
    setup.keymap_command = {PELLAKIN_KEYMAP_PROBE};
    if (change) change(setup);
    return std::make_unique<RealComputer>(std::move(setup));
  }

  // Starts the test window and waits until it is shown and in front.
  std::optional<TestWindow> open_window(const std::string& title, int rows = 0) {
    TestWindow w;
    w.log = dir / ("window-" + std::to_string(++windows_) + ".log");
    auto child = process::Command("/usr/bin/python3")
                     .args({std::string(PELLAKIN_FAKES_DIR) + "/desktop_test_window.py", w.log.string(), title,
                            std::to_string(rows)})
                     .std_in(process::Stdio::null)
                     .std_out(process::Stdio::null)
                     .std_err(process::Stdio::null)
                     .spawn();
    if (!child) return std::nullopt;
    w.child = std::move(*child);
    const pid_t pid = w.child.pid();
    if (!w.logged("ready")) return std::nullopt;
    if (!testing::eventually([&] {
          auto front = system->front_app();
          return front && front->pid == pid;
        })) {
      return std::nullopt;
    }
    // Shown is not yet readable: the window joins the accessibility bus on its own time, which a
    // busy machine stretches, so wait until the helper lists it.
    auto reader = computer();
    if (!testing::eventually(
            [&] {
              auto windows = helper_list_windows(*reader, std::nullopt);
              return windows && std::any_of(windows->begin(), windows->end(),
                                            [&](const HelperWindow& seen) { return seen.title == title; });
            },
            std::chrono::seconds(30))) {
      return std::nullopt;
    }
    return w;
  }

  // The display is made first and ends last: the X connections close while it still runs.
 private:
  testing::VirtualDisplay display_{"1280x900x24"};

 public:
  testing::TempDir dir;
  std::string error;
  std::shared_ptr<platform::X11System> system;
  std::shared_ptr<platform::X11Keyboard> keyboard;
  const std::string& display() const { return display_.display(); }

 private:
  std::optional<ScopedVariable> display_var_, bus_var_, runtime_var_, home_var_;
  process::Child bus_, window_manager_;
  std::shared_ptr<platform::X11Connection> connection_;
  int windows_ = 0;
};

}  // namespace pellakin::computer::test

#pragma once
// Test helper: Debian's Chromium on a desktop session with its accessibility bus switched on,
// calling itself Google Chrome (a known browser), and a page server on 127.0.0.1 for it. The test
// process itself reads that session (DISPLAY, the session bus, the accessibility reader program).
#include <filesystem>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/desktop_session.hpp"

namespace pellakin::desktop::testing {

inline constexpr const char* kChromiumProgram = "/usr/bin/chromium";

// A static page server on 127.0.0.1 serving `folder`, and the port it listens on once it does;
// its port is written to `port_file` by a rename, so a half-written number is never read.
struct PageServer {
  process::Child child;
  std::string port;
};
Result<PageServer> start_page_server(const std::filesystem::path& folder, const std::filesystem::path& port_file);

class ChromiumSession {
 public:
  ChromiumSession();
  ~ChromiumSession();
  ChromiumSession(const ChromiumSession&) = delete;
  ChromiumSession& operator=(const ChromiumSession&) = delete;

  // Empty when all is running, else what is not.
  const std::string& error() const { return error_; }
  const DesktopSession& session() const { return session_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // A page titled `title` served at http://<host>:<port>/<file>; `host` is "127.0.0.1" or
  // "localhost", two sites for one server.
  std::string page(const std::string& host, const std::string& file, const std::string& title) const;
  // Chromium with a profile folder of its own name; a second start with the same profile opens
  // its window in the running one and ends.
  Result<process::Child> start(const std::string& profile, const std::vector<std::string>& args) const;

  // The active X window's id and title (xdotool's words), empty when none.
  std::string active_window() const;
  std::string active_title() const;
  // The process that owns it (_NET_WM_PID), 0 when none.
  int active_pid() const;
  void activate(const std::string& window) const;
  // The windows of a process that the window manager lists, whose title matches the regular
  // expression `title`.
  std::vector<std::string> windows_of(int pid, const std::string& title) const;

 private:
  pellakin::testing::TempDir dir_;
  DesktopSession session_{dir_.path() / "session"};
  process::Child pages_;
  std::string port_;
  std::string error_;
};

}  // namespace pellakin::desktop::testing

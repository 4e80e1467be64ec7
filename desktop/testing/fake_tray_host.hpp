#pragma once
// Test helper: fake_tray_host.py, a panel's tray host on the session bus, driven one command a
// line ("wait", "menu", "props", "activate X Y", "click LABEL"), each answered with one JSON line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop::testing {

class TrayHost {
 public:
  // `bus`: another session bus than the desktop session's.
  TrayHost(const DesktopSession& session, const std::string& bus = "") {
    process::Command cmd("/usr/bin/python3");
    cmd.arg((source_path(__FILE__).parent_path() / "fake_tray_host.py").string());
    session.apply(cmd);
    if (!bus.empty()) cmd.env("DBUS_SESSION_BUS_ADDRESS", bus);
    cmd.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
    auto child = cmd.spawn();
    if (!child) return;
    child_ = std::move(*child);
    started_ = read_line() == "ready";
  }
  ~TrayHost() { leave(); }
  // The panel goes, its watcher's name with it.
  void leave() {
    if (child_.pid() > 0 && !left_) {
      ::kill(child_.pid(), SIGTERM);
      (void)child_.wait();
      left_ = true;
    }
  }
  bool started() const { return started_; }
  Json ask(const std::string& line) {
    std::string out = line + "\n";
    if (::write(child_.stdin_pipe().get(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) return nullptr;
    auto answer = read_line();
    return answer.empty() ? Json(nullptr) : json::parse(answer).value_or(Json(nullptr));
  }

 private:
  std::string read_line() {
    for (int waits = 0; waits < 600; ++waits) {
      if (auto eol = buffer_.find('\n'); eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof(chunk));
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return "";
  }
  process::Child child_;
  std::string buffer_;
  bool started_ = false;
  bool left_ = false;
};


}  // namespace pellakin::desktop::testing

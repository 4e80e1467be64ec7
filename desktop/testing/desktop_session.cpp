#include "desktop/testing/desktop_session.hpp"

#include <unistd.h>

namespace pellakin::desktop::testing {

DesktopSession::DesktopSession(const std::filesystem::path& folder, const std::string& screen) : display_(screen) {
  if (display().empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  runtime_dir_ = folder / "session-runtime";
  home_ = folder / "session-home";
  std::error_code ec;
  std::filesystem::create_directories(home_, ec);
  if (!ec) std::filesystem::create_directories(runtime_dir_, ec);
  if (!ec) std::filesystem::permissions(runtime_dir_, std::filesystem::perms::owner_all, ec);
  if (ec) {
    error_ = "session folders: " + ec.message();
    return;
  }
  // A session bus of our own at a known address, as dbus-run-session would give one program.
  auto socket = folder / "bus";
  bus_address_ = "unix:path=" + socket.string();
  auto bus = pellakin::testing::start_session_bus(socket);
  if (!bus) {
    error_ = bus.error();
    return;
  }
  bus_ = std::move(*bus);
  process::Command wm("openbox");
  apply(wm);
  wm.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto started = wm.spawn();
  if (!started) {
    error_ = "openbox: " + started.error();
    return;
  }
  window_manager_ = std::move(*started);
}

void DesktopSession::apply(process::Command& command) const {
  command.env("DISPLAY", display()).env("DBUS_SESSION_BUS_ADDRESS", bus_address_).env_remove("WAYLAND_DISPLAY");
  command.env("XDG_RUNTIME_DIR", runtime_dir_.string()).env("HOME", home_.string());
  command.env("NO_AT_BRIDGE", "1");  // no accessibility bus to start
}

std::string DesktopSession::output(const std::vector<std::string>& argv) const {
  process::Command cmd(argv.at(0));
  for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
  apply(cmd);
  return program_output(std::move(cmd));
}

std::string program_output(process::Command cmd) {
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  auto child = cmd.spawn();
  if (!child) return "";
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe().get(), chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<std::size_t>(n));
  (void)child->wait();
  return out;
}

}  // namespace pellakin::desktop::testing

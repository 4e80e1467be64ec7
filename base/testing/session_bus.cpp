#include "base/testing/session_bus.hpp"

#include <chrono>
#include <thread>

namespace pellakin::testing {

Result<process::Child> start_session_bus(const std::filesystem::path& socket) {
  auto bus = process::Command("dbus-daemon")
                 .arg("--session")
                 .arg("--nofork")
                 .arg("--nopidfile")
                 .arg("--address=unix:path=" + socket.string())
                 .std_in(process::Stdio::null)
                 .std_out(process::Stdio::null)
                 .std_err(process::Stdio::null)
                 .spawn();
  if (!bus) return std::unexpected("dbus-daemon: " + bus.error());
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return bus;
}

}  // namespace pellakin::testing

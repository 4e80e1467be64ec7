#include "base/testing/session_bus.hpp"

#include <chrono>
#include <fstream>
#include <thread>

namespace pellakin::testing {
namespace {

Result<process::Child> start_bus(const std::filesystem::path& socket, const std::string& config) {
  // What the bus starts on demand gets a runtime folder of its own: the accessibility bus would
  // otherwise put its socket at ~/.cache/at-spi/bus, one path for every session running at once,
  // and a program of one session would land on another's.
  const std::filesystem::path runtime = socket.string() + ".run";
  std::error_code ec;
  std::filesystem::create_directories(runtime, ec);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
  // And a home of its own: a service it starts (the keyring's daemon, dconf's writer) would
  // otherwise make its files in the real home of whoever runs the tests.
  const std::filesystem::path home = socket.string() + ".home";
  std::filesystem::create_directories(home, ec);
  auto bus = process::Command("dbus-daemon")
                 .arg(config)
                 .arg("--nofork")
                 .arg("--nopidfile")
                 .arg("--address=unix:path=" + socket.string())
                 .env("XDG_RUNTIME_DIR", runtime.string())
                 .env("HOME", home.string())
                 .env_remove("XDG_CONFIG_HOME")
                 .env_remove("XDG_DATA_HOME")
                 .env_remove("XDG_CACHE_HOME")
                 .std_in(process::Stdio::null)
                 .std_out(process::Stdio::null)
                 .std_err(process::Stdio::null)
                 .die_with_parent()
                 .spawn();
  if (!bus) return std::unexpected("dbus-daemon: " + bus.error());
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return bus;
}

}  // namespace

Result<process::Child> start_session_bus(const std::filesystem::path& socket) { return start_bus(socket, "--session"); }

std::filesystem::path bare_bus_services(const std::filesystem::path& socket) { return socket.string() + ".services"; }

Result<process::Child> start_bare_session_bus(const std::filesystem::path& socket) {
  // The session bus's own policy, with only the test's own <servicedir>; --address replaces the
  // <listen>.
  const std::filesystem::path config = socket.string() + ".conf";
  const std::filesystem::path services = bare_bus_services(socket);
  std::error_code ec;
  std::filesystem::create_directories(services, ec);
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <servicedir>" << services.string() << "</servicedir>\n"
                           "  <listen>unix:tmpdir=/tmp</listen>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  return start_bus(socket, "--config-file=" + config.string());
}

}  // namespace pellakin::testing

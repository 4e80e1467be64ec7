#pragma once
// Test helper: a private D-Bus session bus, as dbus-run-session would give one program.
#include <filesystem>

#include "base/core/result.hpp"
#include "base/process/process.hpp"

namespace pellakin::testing {

// A session bus listening on `socket`; returned once the socket exists (or after 5 s).
Result<process::Child> start_session_bus(const std::filesystem::path& socket);

// The same without the system's services: nothing on it is started on demand. A call that
// comes before the test's own service is up fails at once instead of starting a second copy of
// it (or a password prompt) from the installed service files. Its configuration is written
// beside the socket.
Result<process::Child> start_bare_session_bus(const std::filesystem::path& socket);
// Its only folder of service files, empty until a test puts one there.
std::filesystem::path bare_bus_services(const std::filesystem::path& socket);

}  // namespace pellakin::testing

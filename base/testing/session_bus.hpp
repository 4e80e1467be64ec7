#pragma once
// Test helper: a private D-Bus session bus, as dbus-run-session would give one program.
#include <filesystem>

#include "base/core/result.hpp"
#include "base/process/process.hpp"

namespace pellakin::testing {

// A session bus listening on `socket`; returned once the socket exists (or after 5 s).
Result<process::Child> start_session_bus(const std::filesystem::path& socket);

}  // namespace pellakin::testing

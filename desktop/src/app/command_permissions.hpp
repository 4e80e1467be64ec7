#pragma once
// Who may call what: each calling window's page origins and the shell's built-in commands it may
// call, and the command access table made from them and the command table's rows.
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/commands/table.hpp"
#include "desktop/src/platform/command_access.hpp"

namespace pellakin::desktop {

struct WindowCapability {
  CallerWindow window;
  bool local = false;                // the embedded pages; else the remote patterns below
  std::vector<std::string> remote;   // URL patterns
  std::vector<std::string> permissions;  // of the shell's built-in commands
};

// Development builds also admit the remote app's video pages from a loopback dev server.
std::vector<WindowCapability> window_capabilities(bool dev_origins);

// The shell's built-in commands that a permission identifier allows ("core:default" and its
// sets expanded). Empty for an unknown identifier.
std::vector<std::string> permission_commands(const std::string& permission);

Result<CommandAccessTable> build_command_access(bool dev_origins);

// Whether this build was made with the loopback development origins.
bool dev_origins_enabled();

}  // namespace pellakin::desktop

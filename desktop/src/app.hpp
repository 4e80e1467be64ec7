#pragma once
// The tray application: the log, the shell with its handlers, the fixed configuration, the loop.
#include <string>
#include <vector>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// `argv`: the process arguments, the program's path first. The exit status of the event loop.
int run_app(const std::vector<std::string>& argv, const ShellFactory& make_shell);

}  // namespace pellakin::desktop

#pragma once
// The tray application: the log, the shell with its handlers, the fixed configuration, the loop.
#include <functional>
#include <string>
#include <vector>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// `argv`: the process arguments, the program's path first. The exit status of the event loop.
// `after_setup` (test programs only) runs on the main thread once the setup succeeded.
int run_app(const std::vector<std::string>& argv, const ShellFactory& make_shell,
            std::function<void(Shell&)> after_setup = {});

}  // namespace pellakin::desktop

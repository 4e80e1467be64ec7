#pragma once
// The setup step: the application's shared state, its workers, shortcuts and handlers, and the
// main window, in one fixed order, once when the event loop is ready.
#include <string>
#include <vector>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// `argv`: the process arguments, the program's path first.
Status app_setup(Shell& shell, const std::vector<std::string>& argv);

}  // namespace pellakin::desktop

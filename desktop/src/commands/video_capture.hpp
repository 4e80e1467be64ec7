#pragma once
// The web window's commands before a screen recording: the capture permissions, their reset and
// the displays and windows that can be recorded.
#include <string>

#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Test programs only: the program that resets a permission in place of the system's one.
void set_permission_reset_program(std::string path);

}  // namespace pellakin::desktop

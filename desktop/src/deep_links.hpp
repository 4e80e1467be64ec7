#pragma once
// Addresses of the "corvessa" scheme delivered by the system.
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

void handle_deep_link(Shell& shell, const std::string& url);

}  // namespace pellakin::desktop

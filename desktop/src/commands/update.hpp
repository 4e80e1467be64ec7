#pragma once
// The tray's update commands: the state, a check on request, the install.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_update_commands(CommandHub& hub);

}  // namespace pellakin::desktop

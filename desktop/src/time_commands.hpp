#pragma once
// The tray's time-tracking commands: the status, and switching tracking on and off.
#include "desktop/src/command_hub.hpp"

namespace pellakin::desktop {

void add_time_commands(CommandHub& hub);

}  // namespace pellakin::desktop

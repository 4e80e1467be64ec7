#pragma once
// The tray's view and edits of the extra sites the engine's Dev agent may reach. The list lives
// in the engine; these commands only ask the supervisor.
#include "desktop/src/command_hub.hpp"

namespace pellakin::desktop {

void add_dev_sites_commands(CommandHub& hub);

}  // namespace pellakin::desktop

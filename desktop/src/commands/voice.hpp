#pragma once
// The tray's voice settings and the removal of a downloaded speech model.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_voice_commands(CommandHub& hub);

}  // namespace pellakin::desktop

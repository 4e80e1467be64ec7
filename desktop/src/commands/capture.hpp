#pragma once
// The quick capture window's commands: the live preview of the typed line and the capture itself.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_capture_commands(CommandHub& hub);

}  // namespace pellakin::desktop

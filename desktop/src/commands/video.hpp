#pragma once
// The video commands of the web window that work on a project's files.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_video_commands(CommandHub& hub);

}  // namespace pellakin::desktop

#pragma once
// video_render_local and video_render_status: a composition into an MP4 in the project's
// exports folder on this computer, one render at a time.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_video_render_commands(CommandHub& hub);

}  // namespace pellakin::desktop

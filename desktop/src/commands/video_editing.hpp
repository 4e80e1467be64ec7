#pragma once
// The video editor's aids for one media: editing proxies, thumbnails with sound levels, still
// stretches, faces, on-screen text and a cleaned voice copy.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_video_editing_commands(CommandHub& hub);

}  // namespace pellakin::desktop

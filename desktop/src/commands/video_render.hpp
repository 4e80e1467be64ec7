#pragma once
// video_render_local and video_render_status: a composition into an MP4 in the project's
// exports folder on this computer, one render at a time.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
rt::Task<Result<Json>> video_render_local_command(CommandInputs in);
rt::Task<Result<Json>> video_render_status_command(CommandInputs in);

}  // namespace pellakin::desktop

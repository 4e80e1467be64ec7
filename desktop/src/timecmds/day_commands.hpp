#pragma once
// The tray's day views: `time_today` and `time_local_projects`.
#include "desktop/src/command_hub.hpp"

namespace pellakin::desktop::timecmds {

void add_day_commands(CommandHub& hub);

}  // namespace pellakin::desktop::timecmds

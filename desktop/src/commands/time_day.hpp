#pragma once
// The tray's day views: `time_today`, `time_local_projects` and the agents' `time_agents`.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_day_commands(CommandHub& hub);

}  // namespace pellakin::desktop

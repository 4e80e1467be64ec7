#pragma once
// The tray's day views: `time_today`, `time_local_projects` and the agents' `time_agents`.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
Result<Json> time_today_command(const CommandInputs& in);
Result<Json> time_local_projects_command(const CommandInputs& in);
Result<Json> time_agents_command(const CommandInputs& in);

}  // namespace pellakin::desktop

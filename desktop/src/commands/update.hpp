#pragma once
// The tray's update commands: the state, a check on request, the install.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
Result<Json> update_status_command(const CommandInputs& in);
rt::Task<Result<Json>> update_check_command(CommandInputs in);
Result<Json> update_install_command(const CommandInputs& in);

}  // namespace pellakin::desktop

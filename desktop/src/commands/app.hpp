#pragma once
// The hub's small reads of the application's state and its window actions for the local pages:
// the version and shortcut, the sign-in state, closing the Quick capture window.
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
Result<Json> app_info_command(const CommandInputs& in);
Result<Json> auth_status_command(const CommandInputs& in);
Result<Json> open_main_command(const CommandInputs& in);
Result<Json> start_sign_in_command(const CommandInputs& in);
Result<Json> open_capture_command(const CommandInputs& in);
Result<Json> close_capture_command(const CommandInputs& in);

}  // namespace pellakin::desktop

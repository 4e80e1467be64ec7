#pragma once
// The hub's small reads of the application's state and its window actions for the local pages:
// the version and shortcut, the sign-in state, closing the Quick capture window.
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_app_commands(CommandHub& hub);

}  // namespace pellakin::desktop

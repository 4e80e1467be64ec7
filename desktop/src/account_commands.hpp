#pragma once
// The command bodies of the application's local state: settings and the upload queue.
#include "desktop/src/app_state.hpp"
#include "desktop/src/command_hub.hpp"

namespace pellakin::desktop {

void add_account_commands(CommandHub& hub);

// Adds an item to the upload queue and tells the windows and the upload worker; the new id, or
// the full-queue message (or the refusal of a path that would leave the service's API).
Result<std::string> queue_push(Shell& shell, AppState& state, ItemKind kind, Json payload);

}  // namespace pellakin::desktop

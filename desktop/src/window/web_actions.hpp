#pragma once
// Carrying out what the service's own page asks for through an address of the app's scheme:
// the page check, a per-kind rate limit, then the action.
#include "desktop/src/links/web_action.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// Main thread (the main window's navigation handler); never waits. Only switching agents off
// goes on afterwards, on the blocking pool.
void run_web_action(Shell& shell, const WebAction& action);

}  // namespace pellakin::desktop

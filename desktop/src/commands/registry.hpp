#pragma once
// The command handler of the web windows: the hub with the bodies that have landed.
#include <memory>

#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Each owner module's bodies, registered once at start.
std::shared_ptr<const CommandHub> make_command_hub();

// The shell's one handler of the application's own commands.
bool invoke_dispatcher(const CommandHub& hub, Shell& shell, InvokeCall call);

}  // namespace pellakin::desktop

#pragma once
// The tray's time-tracking commands: the status, and switching tracking on and off.
#include <memory>

#include "desktop/src/commands/hub.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop {

// The tracker of the application state behind a time command, or the command's refusal.
Result<std::shared_ptr<tracker::TrackerHandle>> tracker_of(const CommandInputs& in);

}  // namespace pellakin::desktop

#pragma once
// Sleep, power-off and this login session's lock as logind announces them on the system bus
// (CORVESSA_LOGIND_BUS=session: the session bus, whatever the sender).
#include "desktop/src/platform/tracker_platform.hpp"

namespace pellakin::desktop {

// Starts a thread of its own that lives as long as the process; without a bus nothing happens.
void watch_logind_events(SystemEventSink sink);

}  // namespace pellakin::desktop

#pragma once
// Sleep, power-off and the session lock as logind announces them on the system bus
// (CORVESSA_LOGIND_BUS=session: the session bus, matching interface and member only).
#include "desktop/src/platform/tracker_platform.hpp"

namespace pellakin::desktop {

// Starts a thread of its own that lives as long as the process; without a bus nothing happens.
void watch_logind_events(SystemEventSink sink);

}  // namespace pellakin::desktop

#pragma once
// The support-presence heartbeat: while the user is signed in, tracking, present and opted in,
// the service hears once a minute that they are working. Answers and errors are dropped.
#include <chrono>
#include <memory>

#include "base/rt/runtime.hpp"

namespace pellakin::desktop::tracker {

struct TimeState;

// The first tick at once; a late tick (a slow request, a sleep) moves the schedule, never a burst.
rt::Task<void> support_presence_ticker(std::shared_ptr<TimeState> state, std::chrono::milliseconds period);
// Starts the ticker on its own strand; it runs until the process ends.
void spawn_support_presence(std::shared_ptr<TimeState> state);
// The period of tickers started from here on (tests shorten it).
void set_support_presence_period(std::chrono::milliseconds period);

}  // namespace pellakin::desktop::tracker

#pragma once
// The tracker's threads: named, with a 2 MiB stack, never joined.
#include <pthread.h>

#include <functional>
#include <optional>

namespace pellakin::desktop::tracker {

inline constexpr std::size_t kTrackerStackBytes = 2'097'152;

// None when the thread could not be started (the body is then dropped unrun).
std::optional<pthread_t> start_named_thread(const char* name, std::function<void()> body);

// A worker of the tracker that is let go at once.
bool start_detached_thread(const char* name, std::function<void()> body);

}  // namespace pellakin::desktop::tracker

#pragma once
#include <functional>

namespace pellakin::rt {

// Runs `job` on one of the shared runtime's threads and waits for it to return; from a runtime
// thread it runs in place. For a burst of spawns from outside: what the job posts stays on that
// thread's own queue, where each post from outside would wake an idle thread. Defined beside the
// runtime (runtime.cpp).
void run_on_runtime(std::move_only_function<void()> job);

}  // namespace pellakin::rt

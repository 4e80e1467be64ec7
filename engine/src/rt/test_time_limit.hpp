#pragma once
// Time limits that tests shorten through an environment variable.
#include <chrono>

namespace pellakin::rt {

// The whole positive number of milliseconds in the variable `name`, else `fallback`.
std::chrono::milliseconds test_time_limit(const char* name, std::chrono::milliseconds fallback);

}  // namespace pellakin::rt

#pragma once
// The reply of a command whose body answers a task.
#include <string>

#include "base/core/result.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::run {

// The task JSON, or the body's error text unchanged.
Result<std::string> reply_task(const Result<Task>& task);

}  // namespace pellakin::run

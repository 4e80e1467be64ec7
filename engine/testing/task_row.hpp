#pragma once
// Tests only: one task's whole row as the run reads it; the test fails at once when it is missing.
#include <cstdint>

#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::testing {

run::Task task_row(core::Core& core, int64_t id);

}  // namespace pellakin::testing

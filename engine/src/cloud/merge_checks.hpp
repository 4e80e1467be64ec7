#pragma once
// Runs whose agent merged its swarm jobs during the turn: their run-end check runs once on the
// merged branch when the turn ends, also when the turn itself changed no file.
#include <cstdint>

#include "engine/src/core/core.hpp"

namespace pellakin::cloud {

void mark_merge_check(core::Core& core, int64_t task_id);
// Whether the task was marked; the mark is gone afterwards.
bool take_merge_check(core::Core& core, int64_t task_id);

}  // namespace pellakin::cloud

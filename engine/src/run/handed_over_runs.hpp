#pragma once
// The local tasks that run what the service handed over, by the engine's data folder and task
// id: the service's run id. The connector enters a task when it queues the run and takes it out
// when it forgets the run; a run that ends abnormally is taken out by its watcher.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/core/core.hpp"

namespace pellakin::run {

void set_connector_run_entry(const core::Core& core, int64_t task_id, std::string run_id);
void drop_connector_run_entry(const core::Core& core, int64_t task_id);
// Nothing in the engine reads the table back; the tests read an entry (test seam).
std::optional<std::string> connector_run_entry(const core::Core& core, int64_t task_id);

}  // namespace pellakin::run

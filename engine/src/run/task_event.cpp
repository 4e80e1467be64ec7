#include "engine/src/run/task_event.hpp"

#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::run {

void emit_task_event(core::Core& core, const Task& task) {
  core::emit_event_json(core, core::events::task, serialize_task(task));
}

}  // namespace pellakin::run

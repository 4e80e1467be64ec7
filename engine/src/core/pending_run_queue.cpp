#include "engine/src/core/pending_run_queue.hpp"

#include "engine/src/core/core.hpp"

namespace pellakin::core {

void spawn_run_queue(Core& core, std::string_view agent_id, std::optional<bool> queued) {
  if (core.run_queue_starter) {
    core.run_queue_starter(core, agent_id, queued);
    return;
  }
  core.run_loop_notifiers.with([&](auto& map) { map.try_emplace(std::string(agent_id), std::make_shared<Notify>()); });
}

}  // namespace pellakin::core

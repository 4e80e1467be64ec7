#include "engine/src/core/pending_run_queue.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include "engine/src/core/core.hpp"

namespace pellakin::core {
namespace {

// Beside the engine state rather than in it: kept by the engine state's address, each entry
// forgotten when its loop starts or the loops stop.
struct Deferred {
  std::mutex mutex;
  std::set<std::pair<const Core*, std::string>, std::less<>> agents;
  std::atomic<std::size_t> count{0};  // wake-ups look here first, without the lock
};

Deferred& deferred() {
  static Deferred d;
  return d;
}

}  // namespace

void spawn_run_queue(Core& core, std::string_view agent_id, std::optional<bool> queued) {
  if (core.run_queue_starter) {
    core.run_queue_starter(core, agent_id, queued);
    return;
  }
  core.run_loop_notifiers.with([&](auto& map) { map.try_emplace(std::string(agent_id), std::make_shared<Notify>()); });
}

void defer_run_queue(Core& core, std::string_view agent_id) {
  auto& d = deferred();
  std::lock_guard lock(d.mutex);
  d.agents.emplace(&core, std::string(agent_id));
  d.count.store(d.agents.size());
}

bool start_deferred_run_queue(Core& core, std::string_view agent_id, std::optional<bool> queued) {
  auto& d = deferred();
  if (d.count.load() == 0) return false;
  {
    std::lock_guard lock(d.mutex);
    auto it = d.agents.find(std::pair<const Core*, std::string>(&core, std::string(agent_id)));
    if (it == d.agents.end()) return false;
    d.agents.erase(it);
    d.count.store(d.agents.size());
  }
  spawn_run_queue(core, agent_id, queued);
  return true;
}

void forget_deferred_run_queue(Core& core, std::string_view agent_id) {
  auto& d = deferred();
  if (d.count.load() == 0) return;
  std::lock_guard lock(d.mutex);
  d.agents.erase(std::pair<const Core*, std::string>(&core, std::string(agent_id)));
  d.count.store(d.agents.size());
}

void forget_deferred_run_queues(Core& core) {
  auto& d = deferred();
  std::lock_guard lock(d.mutex);
  std::erase_if(d.agents, [&](const auto& entry) { return entry.first == &core; });
  d.count.store(d.agents.size());
}

}  // namespace pellakin::core

#include "engine/src/run/learn_context.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace pellakin::run {
namespace {

template <class V>
struct LearnRegistry {
  std::mutex lock;
  std::map<std::pair<std::string, int64_t>, V> entries;

  void put(std::string_view dir, int64_t id, V value) {
    std::lock_guard hold(lock);
    entries[{std::string(dir), id}] = std::move(value);
  }
  std::optional<V> take(std::string_view dir, int64_t id) {
    std::lock_guard hold(lock);
    auto it = entries.find({std::string(dir), id});
    if (it == entries.end()) return std::nullopt;
    V value = std::move(it->second);
    entries.erase(it);
    return value;
  }
  bool contains(std::string_view dir, int64_t id) {
    std::lock_guard hold(lock);
    return entries.contains({std::string(dir), id});
  }
};

LearnRegistry<LearnContext>& learn_contexts() {
  static auto* registry = new LearnRegistry<LearnContext>();
  return *registry;
}

LearnRegistry<RunLearnPrompt>& learn_prompts() {
  static auto* registry = new LearnRegistry<RunLearnPrompt>();
  return *registry;
}

LearnRegistry<bool>& running_learn_turns() {
  static auto* registry = new LearnRegistry<bool>();
  return *registry;
}

}  // namespace

void set_learn_turn_running(std::string_view data_dir, int64_t learn_task_id, bool running) {
  if (running) running_learn_turns().put(data_dir, learn_task_id, true);
  else (void)running_learn_turns().take(data_dir, learn_task_id);
}

bool learn_turn_running(std::string_view data_dir, int64_t learn_task_id) {
  return running_learn_turns().contains(data_dir, learn_task_id);
}

void put_learn_context(std::string_view data_dir, int64_t learn_task_id, LearnContext context) {
  learn_contexts().put(data_dir, learn_task_id, std::move(context));
}

std::optional<LearnContext> take_learn_context(std::string_view data_dir, int64_t learn_task_id) {
  return learn_contexts().take(data_dir, learn_task_id);
}

void set_run_learn_prompt(std::string_view data_dir, int64_t task_id, RunLearnPrompt prompt) {
  learn_prompts().put(data_dir, task_id, std::move(prompt));
}

std::optional<RunLearnPrompt> take_run_learn_prompt(std::string_view data_dir, int64_t task_id) {
  return learn_prompts().take(data_dir, task_id);
}

}  // namespace pellakin::run

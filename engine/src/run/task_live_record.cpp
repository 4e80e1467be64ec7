#include "engine/src/run/task_live_record.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <map>
#include <memory>
#include <mutex>

namespace pellakin::run {

namespace {

// The owner key outlives its engine state (a weak pointer keeps the control block), so a new
// engine state never finds the records of a gone one.
using Owner = std::weak_ptr<core::Core>;

struct Registry {
  std::mutex mutex;  // over records only
  std::map<Owner, std::map<int64_t, TaskLiveRecord>, std::owner_less<>> records;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The task's record, or nullptr when it has none; the caller holds `r.mutex`.
TaskLiveRecord* held_record(Registry& r, core::Core& core, int64_t task_id) {
  auto of_core = r.records.find(core.weak_from_this());
  if (of_core == r.records.end()) return nullptr;
  auto it = of_core->second.find(task_id);
  return it == of_core->second.end() ? nullptr : &it->second;
}

}  // namespace

void add_pending_inputs(core::Core& core, int64_t task_id, std::vector<std::string> texts) {
  if (texts.empty()) return;
  Owner owner = core.weak_from_this();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& pending = r.records[owner][task_id].pending_inputs;
  pending.insert(pending.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

std::vector<std::string> pending_inputs_of(core::Core& core, int64_t task_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const TaskLiveRecord* record = held_record(r, core, task_id);
  return record ? record->pending_inputs : std::vector<std::string>{};
}

namespace {

template <class F>
void with_live_record(core::Core& core, int64_t task_id, F change) {
  Owner owner = core.weak_from_this();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  change(r.records[owner][task_id]);
}

}  // namespace

void note_tool_entries(core::Core& core, int64_t task_id, std::vector<ToolEntry> entries) {
  if (entries.empty()) return;
  with_live_record(core, task_id, [&](TaskLiveRecord& record) {
    auto& held = record.stats.entries;
    for (auto& e : entries) {
      if (held.size() >= max_tool_entries) break;
      held.push_back(std::move(e));
    }
  });
}

void note_turn_denials_and_context(core::Core& core, int64_t task_id, std::vector<BlockedCall> denials,
                                   std::optional<int64_t> context_tokens, std::optional<int64_t> context_window) {
  if (denials.empty() && !context_tokens && !context_window) return;
  with_live_record(core, task_id, [&](TaskLiveRecord& record) {
    auto& stats = record.stats;
    for (auto& d : denials) {
      if (std::find(stats.blocked.begin(), stats.blocked.end(), d) == stats.blocked.end()) {
        stats.blocked.push_back(std::move(d));
      }
    }
    if (context_tokens) stats.context_tokens = context_tokens;
    if (context_window) stats.context_window = context_window;
  });
}

void note_turn_request(core::Core& core, int64_t task_id, FirstUsage usage, std::optional<int64_t> prior_context_tokens,
                       int64_t request_ms, std::optional<std::string> cache_ttl) {
  with_live_record(core, task_id, [&](TaskLiveRecord& record) {
    auto& stats = record.stats;
    if (!stats.first_usage) {
      stats.first_usage = usage;
      if (prior_context_tokens && *prior_context_tokens > 0) stats.prior_context_tokens = prior_context_tokens;
    }
    stats.last_request_ms = std::max(stats.last_request_ms.value_or(request_ms), request_ms);
    if (cache_ttl) stats.cache_ttl = std::move(cache_ttl);
  });
}

TurnStats take_turn_stats(core::Core& core, int64_t task_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  TaskLiveRecord* record = held_record(r, core, task_id);
  return record ? std::exchange(record->stats, TurnStats{}) : TurnStats{};
}

TaskLiveRecord take_run_inbox(core::Core& core, int64_t task_id) {
  Owner owner = core.weak_from_this();
  TaskLiveRecord taken;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto of_core = r.records.find(owner); of_core != r.records.end()) {
    if (auto it = of_core->second.find(task_id); it != of_core->second.end()) {
      taken = std::move(it->second);
      of_core->second.erase(it);
    }
  }
  // Records of engine states that are gone, and owners left without records, go too.
  std::erase_if(r.records, [](const auto& entry) { return entry.first.expired() || entry.second.empty(); });
  return taken;
}

}  // namespace pellakin::run

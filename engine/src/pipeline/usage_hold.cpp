#include "engine/src/pipeline/usage_hold.hpp"

#include <algorithm>

#include "engine/src/core/effects.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/pipeline/timers.hpp"

namespace pellakin::pipeline {
namespace {

using HoldMap = std::map<int64_t, core::UsageHold>;

HoldMap::iterator hold_of_agent(HoldMap& holds, std::string_view agent_id) {
  return std::find_if(holds.begin(), holds.end(), [&](const auto& entry) { return entry.second.agent_id == agent_id; });
}

void start_end_timer(const core::CorePtr& core, const std::string& agent_id, int64_t task_id, int64_t until_ms) {
  rt::spawn(expire_hold_after(core, agent_id, task_id, until_ms));
}

}  // namespace

void place_usage_hold(const core::CorePtr& core, const agent::Agent& agent, const HeldTask& task,
                      const UsageLimit& limit, int64_t until_ms, std::string_view cause) {
  // Step 2: another task already holds the agent.
  struct Joined {
    bool joined = false;
    bool extended = false;
    int64_t hold_task = 0;
  };
  Joined joined = core->usage_holds.with([&](HoldMap& holds) {
    Joined out;
    auto it = hold_of_agent(holds, agent.id);
    if (it == holds.end() || it->second.task_id == task.id) return out;
    out.joined = true;
    core::UsageHold& hold = it->second;
    out.hold_task = hold.task_id;
    if (until_ms > hold.wake_at_ms) {
      hold.wake_at_ms = until_ms;
      if (limit.resets_at) hold.resets_at = limit.resets_at;
      out.extended = true;
    }
    if (hold.waiting) core->waiting_tasks.with([&](auto& set) { set.insert(task.id); });
    core->held_task_lists.with([&](auto& lists) {
      auto& list = lists[agent.id];
      if (std::find(list.begin(), list.end(), task.id) == list.end()) list.push_back(task.id);
    });
    return out;
  });
  if (joined.joined) {
    if (joined.extended) start_end_timer(core, agent.id, joined.hold_task, until_ms);
    return;
  }

  // Step 3: a new hold for this task.
  core::UsageHold hold;
  hold.agent_id = agent.id;
  hold.thread_id = task.thread_id;
  hold.task_id = task.id;
  hold.provider = agent.provider;
  hold.model = agent.model;
  hold.resets_at = limit.resets_at;
  hold.reason = limit.reason;
  hold.cause = std::string(cause);
  hold.wake_at_ms = until_ms;
  hold.waiting = core->waiting_tasks.with([&](const auto& set) { return set.contains(task.id); });
  core->held_task_lists.with([&](auto& lists) { lists.erase(agent.id); });
  core->usage_holds.with([&](HoldMap& holds) {
    std::erase_if(holds, [&](const auto& entry) { return entry.second.agent_id == agent.id; });
    holds[task.id] = std::move(hold);
  });
  start_end_timer(core, agent.id, task.id, until_ms);
}

void hold_agent_with_first_line(const core::CorePtr& core, const agent::Agent& agent, const HeldTask& task,
                                std::string_view cause, std::string_view note, int64_t until_ms) {
  UsageLimit limit{until_ms, truncate_with_ellipsis(first_nonblank_line(note), 200)};
  place_usage_hold(core, agent, task, limit, until_ms, cause);
}

void hold_for_outage(const core::CorePtr& core, const agent::Agent& agent, const HeldTask& task,
                     std::string_view cause, std::string_view note, int64_t retry_at_ms) {
  hold_agent_with_first_line(core, agent, task, cause, note, retry_at_ms);
}

bool expire_usage_hold(core::Core& core, const std::string& agent_id, int64_t task_id, int64_t wake_at_ms) {
  bool expired = core.usage_holds.with([&](HoldMap& holds) {
    auto it = holds.find(task_id);
    if (it == holds.end() || it->second.agent_id != agent_id || it->second.wake_at_ms != wake_at_ms) return false;
    holds.erase(it);
    return true;
  });
  if (!expired) return false;
  core::emit_usage_hold(core);
  core::wake_agent_loop(core, agent_id);
  return true;
}

rt::Task<void> expire_hold_after(core::CorePtr core, std::string agent_id, int64_t task_id, int64_t wake_at_ms) {
  co_await sleep_until_ms(wake_at_ms);
  expire_usage_hold(*core, agent_id, task_id, wake_at_ms);
}

bool has_live_usage_hold(core::Core& core, std::string_view agent_id) {
  auto task_id = core.usage_holds.with([&](HoldMap& holds) -> std::optional<int64_t> {
    auto it = hold_of_agent(holds, agent_id);
    if (it == holds.end()) return std::nullopt;
    return it->first;
  });
  if (!task_id) return false;
  bool live = core.with_db([&](sqlite::Database& db) {
    auto status = db.query_value<std::string>("SELECT status FROM tasks WHERE id = ?1", *task_id);
    return status && *status && (**status == "queued" || **status == "running");
  });
  if (live) return true;
  core.usage_holds.with([&](HoldMap& holds) { holds.erase(*task_id); });
  core.waiting_tasks.with([&](auto& set) { set.erase(*task_id); });
  core::emit_usage_hold(core);
  return false;
}

}  // namespace pellakin::pipeline

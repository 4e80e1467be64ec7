#include "engine/src/agent/usage_holds.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/providers/ask_first.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/run/provider_lookup.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent/row_updates.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/pipeline/cooldowns.hpp"
#include "engine/src/run/backup_switch.hpp"
#include "engine/src/run/model_return.hpp"
#include "engine/src/run/provider_lookup.hpp"

namespace pellakin::agent {
namespace {

constexpr std::size_t kMostRememberedBackups = 8;

std::optional<core::UsageHold> hold_of_task(core::Core& core, int64_t task_id) {
  return core.usage_holds.with([&](const auto& holds) -> std::optional<core::UsageHold> {
    auto it = holds.find(task_id);
    if (it == holds.end()) return std::nullopt;
    return it->second;
  });
}

// The agent's backups with `automatic` on and, when given and new, the choice appended. Read and
// written under one hold of the lock, so a concurrent change of other fields is kept.
Result<std::optional<Agent>> remember_choice(core::Core& core, std::string_view agent_id,
                                             const std::optional<ModelChoice>& choice) {
  return core.with_db([&](sqlite::Database& db) -> Result<std::optional<Agent>> {
    auto loaded = load_agent(db, agent_id);
    if (!loaded) return fail(loaded.error().message);
    if (!*loaded) return std::optional<Agent>();
    BackupModels backups;
    if ((*loaded)->backup_models) backups.order = (*loaded)->backup_models->order;
    backups.automatic = true;
    if (choice && !models_contains_choice(*choice, backups.order) && backups.order.size() < kMostRememberedBackups) {
      backups.order.push_back(*choice);
    }
    auto stored = store_agent_backup_models(db, agent_id, backups);
    if (!stored) {
      if (is_no_rows(stored.error())) return std::optional<Agent>();
      return fail(stored.error().message);
    }
    return std::optional<Agent>(std::move(*stored));
  });
}

// The timer's way back: the run engine's return, which checks the agent's state itself.
void return_to_own_model(const core::CorePtr& core, const std::string& agent_id) {
  run::RunEngine engine;
  engine.post_message = [](core::Core& c, std::string_view agent, std::optional<int64_t> thread, std::string_view role,
                           std::string_view text) { chat::post_agent_message(c, agent, thread, role, text); };
  run::return_to_main_model(*core, engine, agent_id, false);
}

void switch_hold(const core::CorePtr& core, const core::UsageHold& hold, const ModelChoice& choice,
                 std::string_view provider_before) {
  core->usage_holds.with([&](auto& holds) {
    std::erase_if(holds, [&](const auto& entry) { return entry.second.agent_id == hold.agent_id; });
  });
  core->waiting_tasks.with([&](auto& set) { set.erase(hold.task_id); });
  chat::post_agent_message(*core, hold.agent_id, hold.thread_id, "system",
                     run::backup_switch_note(choice, provider_before, hold.reason));
  core::emit_usage_hold(*core);
  core::wake_agent_loop(*core, hold.agent_id);
}

void wait_for_hold(core::Core& core, const core::UsageHold& hold) {
  auto held = core.held_task_lists.with([&](const auto& lists) {
    auto it = lists.find(hold.agent_id);
    return it == lists.end() ? std::vector<int64_t>() : it->second;
  });
  core.waiting_tasks.with([&](auto& set) {
    set.insert(hold.task_id);
    set.insert(held.begin(), held.end());
  });
  core.usage_holds.with([&](auto& holds) {
    for (auto& [task, h] : holds) {
      if (h.agent_id == hold.agent_id) h.waiting = true;
    }
  });
  core::emit_usage_hold(core);
}

}  // namespace

std::vector<core::UsageHold> live_usage_holds(core::Core& core) {
  auto holds = core.usage_holds.snapshot();
  std::vector<core::UsageHold> out;
  for (auto& [task_id, hold] : holds) {
    bool queued = core.with_db([&](sqlite::Database& db) {
      auto status = db.query_value<std::string>("SELECT status FROM tasks WHERE id = ?1", task_id);
      return status && *status && **status == "queued";
    });
    if (queued) out.push_back(std::move(hold));
  }
  return out;
}

Status answer_usage_hold(const core::CorePtr& core, int64_t task_id, std::optional<ModelChoice> choice, bool remember) {
  auto hold = hold_of_task(*core, task_id);
  if (!hold) return fail("Unknown hold");
  if (choice) {
    choice->provider = std::string(text::trim(choice->provider));
    choice->model = std::string(text::trim(choice->model));
    if (!run::get_provider_spec(*core, choice->provider)) return fail(providers::unknown_provider_text());
    if (choice->model.empty()) return fail("Unknown model");
    if (auto why = run::model_name_refused(choice->model)) return fail(std::move(*why));
    if (pipeline::cooldown_active(*core, choice->provider, choice->model)) return fail("That model has reached its limit");
  }
  auto agent = core::get_agent(*core, hold->agent_id);
  if (!agent) return fail("agent not found");
  if (choice) {
    auto resolve = [&] { return run::get_provider_spec(*core, choice->provider); };
    if (auto ok = providers::check_ask_first(choice->provider, agent->access, resolve); !ok) return ok;
  }
  if (remember) {
    auto stored = remember_choice(*core, agent->id, choice);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) core::emit_agent_event(*core, **stored);
  }
  agent = core::get_agent(*core, hold->agent_id);
  if (!agent) return fail("agent not found");
  if (!choice) {
    wait_for_hold(*core, *hold);
    return {};
  }
  // A hold placed without a wake time goes back when its limit resets.
  std::optional<int64_t> back_at = hold->wake_at_ms > 0 ? std::optional<int64_t>(hold->wake_at_ms) : hold->resets_at;
  std::string provider_before = agent->provider;
  auto switched = run::switch_agent_model(core, *agent, *choice, "limit", back_at, return_to_own_model);
  if (!switched) return std::unexpected(switched.error());
  switch_hold(core, *hold, *choice, provider_before);
  return {};
}

Result<dispatch::BlockingJob> list_usage_holds_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core]() -> dispatch::CommandReply {
    Json list = Json::array();
    for (const auto& hold : live_usage_holds(*core)) list.push_back(core::usage_hold_value(hold));
    return dispatch::take_record_reply(list);
  });
}

Result<dispatch::BlockingJob> answer_usage_hold_command(const dispatch::CommandContext& ctx, UsageHoldAnswer r) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r)]() {
    return dispatch::take_unit_reply(answer_usage_hold(core, r.task_id, r.choice, r.remember));
  });
}

}  // namespace pellakin::agent

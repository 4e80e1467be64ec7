#include "engine/src/task_run/compact_after_run.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent/queue_order.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/chat/compact_context.hpp"
#include "engine/src/chat/context_settings.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/run_registries.hpp"
#include "engine/src/run/provider_lookup.hpp"

namespace pellakin::task_run {

namespace {

constexpr std::string_view kCompactPrompt = "/compact";
constexpr std::string_view kCompacting = "Compacting context";

bool task_no_secrets_flag(core::Core& core, int64_t task_id) {
  auto flag = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT no_secrets FROM tasks WHERE id = ?1", task_id);
  });
  return flag && *flag && **flag != 0;
}

// The window the run's fill is measured against.
int64_t window_of_run(core::Core& core, const agent::Agent& agent, const run::Task& task, const RunUsage& usage) {
  if (usage.context_window) return *usage.context_window;
  if (!task.thread_id && agent.context_window > 0) return agent.context_window;
  return core.with_db([&](sqlite::Database& db) { return run::context_window_for(db, agent.provider, agent.model); });
}

// The service's window rules for a claude agent it handed over; none for any other agent.
std::optional<CompactPolicy> service_policy(core::Core& core, const agent::Agent& agent) {
  struct Remote {
    std::string id, kind;
  };
  auto remote = core.with_db([&](sqlite::Database& db) -> std::optional<Remote> {
    auto st = db.query("SELECT remote_id, kind FROM connector_agents WHERE local_id = ?1 AND revision > 0", agent.id);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return Remote{st->text(0), st->is_null(1) ? std::string() : st->text(1)};
  });
  if (!remote) return std::nullopt;
  auto settings = chat::context_settings(core);
  if (auto it = settings.window_agents.find(remote->id); it != settings.window_agents.end()) {
    return CompactTokens{it->second};
  }
  const bool haiku = agent.model && text::ascii_lower(*agent.model).find("haiku") != std::string::npos;
  if (remote->kind == "lead") {
    return CompactTokens{haiku ? 100000 : std::max<int64_t>(settings.window_assistants, 200000)};
  }
  if (remote->kind == "coding") {
    if (settings.window_coding) return CompactTokens{*settings.window_coding};
    return CompactRatioOrTokens{0.7, haiku ? 100000 : 300000};
  }
  return CompactTokens{haiku ? std::min<int64_t>(settings.window_assistants, 100000) : settings.window_assistants};
}

void compaction_step(core::Core& core, const agent::Agent& agent, const run::Task& task, const RunUsage& usage,
                     const CompactPolicy& policy) {
  if (agent.provider != "claude" || task.prompt == kCompactPrompt) return;
  if (task.source == "warm_ping" || task.source == "voice" || !usage.context_tokens) return;
  if (!should_compact(policy, *usage.context_tokens, window_of_run(core, agent, task, usage))) return;
  auto queued_already = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status = 'queued' AND "
        "prompt = ?3)",
        agent.id, task.thread_id, kCompactPrompt);
  });
  if (!queued_already || !*queued_already || **queued_already != 0) return;
  const bool no_secrets = task_no_secrets_flag(core, task.id);
  Result<run::Task> compaction = fail("");
  if (task.thread_id) {
    chat::post_agent_message(core, agent.id, task.thread_id, "system", kCompacting);
    compaction = chat::queue_agent_prompt(core, agent.id, kCompactPrompt, no_secrets, task.thread_id);
  } else {
    compaction = chat::compact_agent_context(core, agent.id, no_secrets);
  }
  if (!compaction) return;
  auto next = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT id FROM tasks WHERE agent_id = ?1 AND status = 'queued' AND id <> ?2 AND source IS NOT 'learn' "
        "ORDER BY queue_order, id LIMIT 1",
        agent.id, compaction->id);
  });
  if (next && *next) (void)agent::move_task_to_front(core, compaction->id, **next);
}

void hand_off_chat(core::Core& core, const agent::Agent& agent, const run::Task& task, const RunUsage& usage,
                   const Result<db::Settings>& settings) {
  if (task.source == "voice") return;
  if (!settings || !settings->auto_new_chat || !usage.context_tokens) return;
  const int64_t tokens = *usage.context_tokens;
  const int64_t window = window_of_run(core, agent, task, usage);
  if (tokens <= 0 || window <= 0 || static_cast<double>(tokens) < 0.7 * static_cast<double>(window)) return;
  if (task.thread_id) {
    auto hidden = core.with_db([&](sqlite::Database& db) { return chat::thread_hidden_or_channel(db, *task.thread_id); });
    if (!hidden || *hidden) return;
  }
  const core::WarmProcessKey chat{agent.id, task.thread_id};
  core::stop_warm_processes(*core.warm_processes, [&](const core::WarmProcessKey& key) { return key == chat; });
  std::optional<agent::Agent> cleared;
  core.with_db([&](sqlite::Database& db) {
    (void)db.execute("DELETE FROM provider_sessions WHERE agent_id = ?1 AND thread_id = ?2", agent.id,
                     task.thread_id.value_or(0));
    if (task.thread_id) {
      (void)db.execute("UPDATE threads SET session_id = NULL WHERE id = ?1", *task.thread_id);
      return;
    }
    std::string sql = "UPDATE agents SET session_id = NULL, context_tokens = 0 WHERE id = ?1 RETURNING ";
    sql += agent::AGENT_COLUMNS;
    if (auto st = db.query(sql, agent.id)) {
      if (auto row = st->step(); row && *row) {
        if (auto a = agent::agent_row_map(*st)) cleared = std::move(*a);
      }
    }
  });
  if (cleared) core::emit_agent_event(core, *cleared);
  chat::post_agent_message(core, agent.id, task.thread_id, "system",
                           "This chat got long: the next message starts a new chat");
}

}  // namespace

bool should_compact(const CompactPolicy& policy, int64_t t, int64_t w) {
  auto by_ratio = [&](double r) { return t > 0 && w > 0 && static_cast<double>(t) >= static_cast<double>(w) * r; };
  if (auto* p = std::get_if<CompactTokens>(&policy)) return t > 0 && t >= p->n;
  if (auto* p = std::get_if<CompactRatio>(&policy)) return by_ratio(p->r);
  const auto& p = std::get<CompactRatioOrTokens>(policy);
  return (t > 0 && t >= p.n) || by_ratio(p.r);
}

void compact_after_run(core::Core& core, const agent::Agent& agent, const run::Task& task, const RunUsage& usage,
                       const Result<db::Settings>& settings) {
  if (agent.provider == "claude") {
    if (auto policy = service_policy(core, agent)) {
      compaction_step(core, agent, task, usage, *policy);
      return;
    }
  }
  if (!agent.coding.enabled) {
    hand_off_chat(core, agent, task, usage, settings);
    return;
  }
  const auto& at = agent.coding.auto_compact_at;
  if (!at || !std::isfinite(*at) || *at < 0.1 || *at > 0.95) return;
  compaction_step(core, agent, task, usage, CompactRatio{*at});
}

}  // namespace pellakin::task_run

#include "engine/src/task_run/summary_restart.hpp"

#include <fmt/format.h>

#include "base/core/clock.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/chat/context_settings.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/pipeline/prompt_headline.hpp"
#include "engine/src/pipeline/restart_prefaces.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/turn/summary_trigger.hpp"

namespace pellakin::task_run {
namespace {

constexpr int64_t kSummaryContextFloor = 40000;

std::optional<agent::Agent> clear_agent_session_row(core::Core& core, std::string_view agent_id) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<agent::Agent> {
    std::string sql = "UPDATE agents SET session_id = NULL, context_tokens = 0 WHERE id = ?1 RETURNING ";
    sql += agent::AGENT_COLUMNS;
    auto st = db.query(sql, agent_id);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto a = agent::agent_row_map(*st);
    if (!a) return std::nullopt;
    return std::move(*a);
  });
}

std::optional<std::string> restart_now(core::Core& core, const agent::Agent& agent, const run::Task& task,
                                       bool use_summary, std::optional<std::string> summary_text, bool fresh_allowed,
                                       int64_t context, int64_t now) {
  if (!agent.session_id) return std::nullopt;
  std::string preface;
  if (use_summary) {
    preface = std::move(*summary_text);
  } else {
    if (!fresh_allowed) return std::nullopt;
    preface = pipeline::fresh_session_preface(core, agent.id, task.id, context);
  }
  core.with_db([&](sqlite::Database& db) {
    (void)db.execute(
        "INSERT INTO summary_restarts (agent_id, task_id, old_session_id, context_tokens, at)\n"
        "                 VALUES (?1, ?2, ?3, ?4, ?5)",
        agent.id, task.id, *agent.session_id, context, now);
  });
  if (auto cleared = clear_agent_session_row(core, agent.id)) core::emit_agent_event(core, *cleared);
  core::stop_warm_processes(*core.warm_processes,
                            [&](const core::WarmProcessKey& key) { return key.first == agent.id; });
  chat::post_agent_message(
      core, agent.id, std::nullopt, "system",
      use_summary
          ? "Continued from a summary: this conversation was idle past its cache lifetime, so it goes on in a fresh "
            "session that starts from a summary and the last messages. The earlier session is kept."
          : "Started a fresh session: this conversation was idle past its cache lifetime and too large to read "
            "again, so it goes on from its last messages. The earlier session is kept.");
  core::write_trace_line(core, use_summary ? "summary.restart" : "cold.restart", agent.id,
                         fmt::format("task {} left a session of {} tokens", task.id, context));
  return preface;
}

}  // namespace

std::optional<std::string> cold_restart_check(core::Core& core, const agent::Agent& agent, const run::Task& task,
                                              const std::optional<pipeline::ConnectorRemote>* known) {
  if (task.thread_id) return std::nullopt;
  auto remote = known ? *known : core.with_db([&](sqlite::Database& db) {
    return pipeline::connector_remote_of_agent(db, agent.id);
  });
  if (!remote) return std::nullopt;

  struct Retry {
    bool restarted = false;
    int64_t context = 0;
  };
  Retry retry = core.with_db([&](sqlite::Database& db) {
    Retry r;
    r.restarted = pipeline::summary_restart_exists(db, task.id);
    if (r.restarted) {
      auto v = db.query_value<int64_t>("SELECT context_tokens FROM summary_restarts WHERE task_id = ?1", task.id);
      r.context = v && *v ? **v : 0;
    }
    return r;
  });
  if (retry.restarted) {
    if (agent.session_id) return std::nullopt;
    if (auto text = pipeline::summary_restart_preface(core, agent.id, task.id)) return text;
    return pipeline::fresh_session_preface(core, agent.id, task.id, retry.context);
  }

  const bool allowed = turn::summary_restart_allowed(core, remote->coding);
  const chat::ContextSettings settings = chat::context_settings(core);
  const auto& threshold = settings.cold_restart_tokens;
  if (!allowed && !threshold) return std::nullopt;

  const int64_t now = now_unix_ms();
  auto touch = core.with_db([&](sqlite::Database& db) { return pipeline::last_cache_touch(db, agent.id); });
  std::optional<std::string> summary_text = pipeline::summary_restart_preface(core, agent.id, task.id);
  const bool not_claude = agent.provider != "claude";
  const bool not_run = pipeline::run_kind(task.source, task.prompt) != "run";
  const int64_t age = touch ? (touch->at_ms > now ? 0 : now - touch->at_ms) : 0;
  const int64_t ttl = touch ? static_cast<int64_t>(pipeline::cache_ttl_ms(touch->cache_ttl)) : 0;
  const int64_t context = agent.context_tokens;
  const bool has_summary =
      core.with_db([&](sqlite::Database& db) { return pipeline::load_conversation_summary(db, agent.id).has_value(); });

  if (not_claude || not_run) return std::nullopt;
  if (!touch || !agent.session_id || ttl == 0 || age < ttl) return std::nullopt;
  if (threshold) {
    if (context < *threshold) return std::nullopt;
    const bool use_summary = allowed && has_summary && summary_text;
    return restart_now(core, agent, task, use_summary, std::move(summary_text), true, context, now);
  }
  if (context < kSummaryContextFloor) return std::nullopt;
  if (!has_summary || !summary_text) {
    core::write_trace_line(core, "summary.behind", agent.id, has_summary ? "SummaryBehind" : "NoSummary");
    return std::nullopt;
  }
  return restart_now(core, agent, task, true, std::move(summary_text), false, context, now);
}

}  // namespace pellakin::task_run

#include "engine/src/run/route_turn.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/utf8.hpp"
#include "engine/src/pipeline/router_patterns.hpp"
#include "engine/src/pipeline/router_rules.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/run/provider_lookup.hpp"

namespace pellakin::run {
namespace {

constexpr std::size_t large_request_bytes = 320004;

std::string kept_reason(std::string_view why, std::string_view label) {
  return fmt::format("{}: kept the agent's model (rules say {})", why, label);
}

bool stored_readonly(sqlite::Database& db, const agent::Agent& agent) {
  auto access = db.query_value<std::string>("SELECT access FROM agents WHERE id = ?1", agent.id);
  if (access && *access) return **access == "readonly";
  return agent.access == "readonly";
}

int64_t earlier_tasks(sqlite::Database& db, const Task& task) {
  auto n = db.query_value<int64_t>("SELECT COUNT(*) FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND id < ?3",
                                   task.agent_id, task.thread_id, task.id);
  return n && *n ? **n : 0;
}

// The label of the rules (only reported).
std::string classify_request(const Task& task, const agent::Agent& agent, bool has_attachments, bool readonly,
                             int64_t earlier) {
  const auto& p = pipeline::router_patterns();
  const std::string& text = task.prompt;
  const bool large = text.size() >= large_request_bytes;
  if (p.think_re.is_match(text)) return "hard";
  if (p.stack_trace_re.is_match(text) && p.flaky_re.is_match(text)) return "hard";
  if (p.heavy_re.is_match(text)) {
    if (pipeline::file_mention_count(text) >= 3 || agent.coding.enabled) return "hard";
    if (has_attachments || large) return "standard";
  } else if (has_attachments || large || (agent.coding.enabled && !readonly && earlier == 0)) {
    return "standard";
  }
  const std::size_t n = pipeline::utf16_length(text);
  if (n > 279 || text.find("```") != std::string::npos || pipeline::mentions_code(text))
    return n < 800 && readonly ? "light" : "unsure";
  return p.light_re.is_match(text) || readonly ? "light" : "unsure";
}

bool light_model_listed(core::Core& core) {
  auto models = core.with_db([](sqlite::Database& db) { return list_models_for_provider(db, "claude"); });
  return std::any_of(models.begin(), models.end(), [](const providers::ModelOption& m) {
    return !m.hidden && (model_tier(m.id) == 0 || model_tier(m.name) == 0);
  });
}

RouteDecision rule_path(core::Core& core, const Task& task, const agent::Agent& agent, bool has_attachments, int t,
                        bool plan_mode) {
  auto [readonly, earlier] = core.with_db([&](sqlite::Database& db) {
    return std::pair{stored_readonly(db, agent), earlier_tasks(db, task)};
  });
  const std::string label = classify_request(task, agent, has_attachments, readonly, earlier);
  RouteDecision d;
  d.source = "rule";
  d.confidence = 1.0;
  d.tier = t;
  if (t == 0) {
    d.reason = kept_reason("already the light tier", label);
  } else if (plan_mode) {
    d.reason = kept_reason("plan mode", label);
  } else if (has_attachments) {
    d.reason = kept_reason("files attached", label);
  } else if (auto simple = pipeline::simple_turn_label(task.prompt); !simple) {
    d.reason = kept_reason("not a clearly simple turn", label);
  } else if (light_model_listed(core)) {
    d.tier = 0;
    d.reason = fmt::format("simple turn ({})", *simple);
  } else {
    d.reason = kept_reason("no light model in the claude model list", label);
  }
  d.model = pipeline::model_for_tier(d.tier, t, agent.model);
  return d;
}

bool carried_fits(const std::string& model, int t) {
  int tier = model_tier(model);
  return tier != 3 && tier <= t;
}

RouteDecision continuation_path(core::Core& core, const Task& task, const agent::Agent& agent, int t,
                                const std::optional<RouteState>& state, const RouteFlags& flags, bool plan_mode) {
  auto previous = core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto v = db.query_value<std::string>(
        "SELECT model FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND id < ?3 AND model IS NOT NULL "
        "ORDER BY id DESC LIMIT 1",
        task.agent_id, task.thread_id, task.id);
    if (!v || !*v) return std::nullopt;
    return **v;
  });
  std::optional<std::string> carried;
  if (previous && carried_fits(*previous, t)) carried = previous;
  else if (state && carried_fits(state->model, t)) carried = state->model;
  else carried = agent.model;

  int tier = 0;
  if (flags.automatic) {
    int c = carried ? model_tier(*carried) : 3;
    tier = c == 3 ? t : c;
  } else {
    tier = state ? std::min(t, state->tier) : t;
  }
  RouteDecision d;
  const bool stays = flags.not_conversation || tier >= t || (!plan_mode && pipeline::simple_turn_label(task.prompt));
  if (stays) {
    d.source = "sticky";
    d.tier = tier;
    d.reason = state ? fmt::format("kept the thread's {} tier", tier_name(tier))
                     : std::string("the session predates the router, kept on the configured model");
    d.model = flags.automatic ? carried : pipeline::model_for_tier(tier, t, agent.model);
    return d;
  }
  d.source = "escalation";
  d.confidence = 1.0;
  d.tier = t;
  d.reason = fmt::format("not a simple turn: back from {} to the agent's model", tier == 0 ? "light" : "standard");
  d.model = agent.model;
  return d;
}

}  // namespace

int model_tier(std::string_view model) {
  std::string lower = text::to_lower(model);
  if (lower.find("opus") != std::string::npos) return 2;
  if (lower.find("sonnet") != std::string::npos) return 1;
  if (lower.find("haiku") != std::string::npos) return 0;
  return 3;
}

std::string_view tier_name(int tier) {
  switch (tier) {
    case 0: return "light";
    case 1: return "standard";
    case 2: return "hard";
    default: return "";
  }
}

std::optional<int> tier_of_name(std::string_view name) {
  for (int t = 0; t < 3; ++t)
    if (name == tier_name(t)) return t;
  return std::nullopt;
}

RouteDecision bypass_decision(std::string_view reason) {
  RouteDecision d;
  d.source = "bypass";
  d.tier = 3;
  d.reason = std::string(reason);
  return d;
}

RouteDecision route_turn(core::Core& core, const Task& task, const agent::Agent& agent, bool has_attachments,
                         int agent_tier, const std::optional<RouteState>& state, const RouteFlags& flags) {
  if (flags.not_conversation && !flags.session_continues && !state) return bypass_decision("not a conversation turn");
  const bool plan_mode = agent.plan_first || pipeline::thread_interaction_is_plan(core, task.thread_id);
  if (flags.not_conversation || flags.session_continues)
    return continuation_path(core, task, agent, agent_tier, state, flags, plan_mode);
  return rule_path(core, task, agent, has_attachments, agent_tier, plan_mode);
}

bool is_warm_ping_run(const Task& task) { return task.source == "warm_ping"; }

int64_t latest_message_id(core::Core& core, std::string_view agent_id) {
  auto v = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT COALESCE(MAX(id), 0) FROM messages WHERE agent_id = ?1", agent_id);
  });
  return v && *v ? **v : 0;
}

}  // namespace pellakin::run

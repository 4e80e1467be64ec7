#include "engine/src/approvals/context_choice.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/db/settings.hpp"

namespace pellakin::approvals {
namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json agents_object(const std::map<std::string, int64_t>& agents) {
  Json out = Json::object();
  for (const auto& [id, window] : agents) out[id] = window;
  return out;
}

}  // namespace

Json context_choice_saved_form(const ContextSettings& s) {
  Json out = Json::object();
  out["windowAssistants"] = s.window_assistants;
  out["windowCoding"] = or_null(s.window_coding);
  out["windowAgents"] = agents_object(s.window_agents);
  out["warmEnabled"] = s.warm_enabled;
  out["warmIdleMinutes"] = s.warm_idle_minutes;
  out["warmMinTokens"] = s.warm_min_tokens;
  out["warmAll"] = s.warm_all;
  out["warmPings"] = s.warm_pings;
  out["summaryRestart"] = s.summary_restart;
  out["planPause"] = s.plan_pause;
  out["outageRetry"] = s.outage_retry;
  out["dailyTokenCap"] = or_null(s.daily_token_cap);
  out["cacheLifetimeMain"] = or_null(s.cache_lifetime_main);
  out["cacheLifetimeTask"] = or_null(s.cache_lifetime_task);
  out["coldRestartTokens"] = or_null(s.cold_restart_tokens);
  out["compactInRun"] = or_null(s.compact_in_run);
  return out;
}

std::optional<std::string> save_context_choice(core::Core& core, const ContextSettings& settings) {
  std::string text = json::write(context_choice_saved_form(settings));
  auto written = core.with_db([&](sqlite::Database& db) { return db::put_setting(db, chat::context_setting_key, text); });
  if (!written) return std::string("The choice could not be saved.");
  return std::nullopt;
}

Json context_choice_report(const ContextSettings& s) {
  Json report = Json::object();
  report["cache_lifetime"] = {{"main", or_null(s.cache_lifetime_main)}, {"task", or_null(s.cache_lifetime_task)}};
  report["cold_restart_tokens"] = or_null(s.cold_restart_tokens);
  report["compact_in_run"] = or_null(s.compact_in_run);
  report["compact_window"] = {
      {"agents", agents_object(s.window_agents)},
      {"assistants", s.window_assistants},
      {"coding", or_null(s.window_coding)},
  };
  report["daily_token_cap"] = or_null(s.daily_token_cap);
  report["outage_retry"] = s.outage_retry;
  report["plan_pause"] = s.plan_pause;
  report["summary_restart"] = s.summary_restart;
  report["warm_compact"] = {
      {"enabled", s.warm_enabled},     {"idle_minutes", s.warm_idle_minutes},
      {"min_tokens", s.warm_min_tokens}, {"pings", s.warm_pings},
      {"scope", s.warm_all ? "all" : "assistants"},
  };
  return report;
}

}  // namespace pellakin::approvals

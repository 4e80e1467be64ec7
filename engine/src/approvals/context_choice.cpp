#include "engine/src/approvals/context_choice.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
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

// The stored form, in its stored order.
constexpr record::Field<ContextSettings> saved_fields[] = {
    {"windowAssistants", &ContextSettings::window_assistants},
    {"windowCoding", &ContextSettings::window_coding},
    {"windowAgents", [](const ContextSettings& s) { return agents_object(s.window_agents); }},
    {"warmEnabled", &ContextSettings::warm_enabled},
    {"warmIdleMinutes", &ContextSettings::warm_idle_minutes},
    {"warmMinTokens", &ContextSettings::warm_min_tokens},
    {"warmAll", &ContextSettings::warm_all},
    {"warmPings", &ContextSettings::warm_pings},
    {"summaryRestart", &ContextSettings::summary_restart},
    {"planPause", &ContextSettings::plan_pause},
    {"outageRetry", &ContextSettings::outage_retry},
    {"dailyTokenCap", &ContextSettings::daily_token_cap},
    {"cacheLifetimeMain", &ContextSettings::cache_lifetime_main},
    {"cacheLifetimeTask", &ContextSettings::cache_lifetime_task},
    {"coldRestartTokens", &ContextSettings::cold_restart_tokens},
    {"compactInRun", &ContextSettings::compact_in_run},
};

}  // namespace

Json context_choice_saved_form(const ContextSettings& s) { return record::to_json<ContextSettings>(s, saved_fields); }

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

#include "engine/src/approvals/context_choice.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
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

// A non-negative JSON integer.
std::optional<int64_t> count(const Json& v) {
  auto n = json::as_int64(v);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

std::optional<int64_t> in_range(std::optional<int64_t> v, int64_t low, int64_t high) {
  if (v && *v >= low && *v <= high) return v;
  return std::nullopt;
}

std::optional<std::string> cache_lifetime(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = text::ascii_lower(text::trim(*v));
  if (t == "5m" || t == "1h") return t;
  return std::nullopt;
}

// Reads the object's members over the defaults; false on a wrong type or value.
bool read_context_object(const Json& v, ContextSettings& s) {
  if (!v.is_object()) return false;
  auto get = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  auto read_count = [&](const char* key, int64_t& out) {
    const Json* m = get(key);
    if (!m) return true;
    auto n = count(*m);
    if (n) out = *n;
    return n.has_value();
  };
  auto read_opt_count = [&](const char* key, std::optional<int64_t>& out) {
    const Json* m = get(key);
    if (!m) return true;
    if (m->is_null()) return (out = std::nullopt), true;
    auto n = count(*m);
    if (n) out = n;
    return n.has_value();
  };
  auto read_flag = [&](const char* key, bool& out) {
    const Json* m = get(key);
    if (!m) return true;
    if (m->is_boolean()) out = m->get<bool>();
    return m->is_boolean();
  };
  auto read_opt_text = [&](const char* key, std::optional<std::string>& out) {
    const Json* m = get(key);
    if (!m) return true;
    if (m->is_null()) return (out = std::nullopt), true;
    if (m->is_string()) out = m->get<std::string>();
    return m->is_string();
  };
  bool ok = read_count("windowAssistants", s.window_assistants) && read_opt_count("windowCoding", s.window_coding) &&
            read_flag("warmEnabled", s.warm_enabled) && read_count("warmIdleMinutes", s.warm_idle_minutes) &&
            read_count("warmMinTokens", s.warm_min_tokens) && read_flag("warmAll", s.warm_all) &&
            read_count("warmPings", s.warm_pings) && read_flag("planPause", s.plan_pause) &&
            read_flag("outageRetry", s.outage_retry) && read_opt_count("dailyTokenCap", s.daily_token_cap) &&
            read_opt_text("cacheLifetimeMain", s.cache_lifetime_main) &&
            read_opt_text("cacheLifetimeTask", s.cache_lifetime_task) &&
            read_opt_count("coldRestartTokens", s.cold_restart_tokens) &&
            read_opt_count("compactInRun", s.compact_in_run);
  if (!ok) return false;
  if (const Json* m = get("windowAgents")) {
    if (!m->is_object()) return false;
    for (const auto& [id, window] : m->items()) {
      auto n = count(window);
      if (!n) return false;
      s.window_agents[id] = *n;
    }
  }
  if (const Json* m = get("summaryRestart")) {
    std::string word = "off";
    if (m->is_string()) word = m->get<std::string>();
    else if (m->is_object() && m->size() == 1 && m->begin().value().is_null()) word = m->begin().key();
    else if (!m->is_null()) return false;
    if (word != "off" && word != "assistants" && word != "all") return false;
    s.summary_restart = word;
  }
  return true;
}

void keep_in_range(ContextSettings& s) {
  ContextSettings d = default_context_settings();
  auto fallback = [](int64_t& v, int64_t low, int64_t high, int64_t def) {
    if (v < low || v > high) v = def;
  };
  fallback(s.window_assistants, 20'000, 1'000'000, d.window_assistants);
  fallback(s.warm_idle_minutes, 5, 55, d.warm_idle_minutes);
  fallback(s.warm_min_tokens, 10'000, 1'000'000, d.warm_min_tokens);
  fallback(s.warm_pings, 0, 10, d.warm_pings);
  s.window_coding = in_range(s.window_coding, 20'000, 1'000'000);
  s.daily_token_cap = in_range(s.daily_token_cap, 10'000, 100'000'000'000);
  s.cold_restart_tokens = in_range(s.cold_restart_tokens, 10'000, 1'000'000);
  s.compact_in_run = in_range(s.compact_in_run, 50'000, 1'000'000);
  std::erase_if(s.window_agents, [](const auto& e) { return e.second < 20'000 || e.second > 1'000'000; });
  s.cache_lifetime_main = cache_lifetime(s.cache_lifetime_main);
  s.cache_lifetime_task = cache_lifetime(s.cache_lifetime_task);
}

}  // namespace

ContextSettings default_context_settings() {
  ContextSettings s;
  s.window_assistants = 100'000;
  s.warm_enabled = true;
  s.warm_idle_minutes = 55;
  s.warm_min_tokens = 60'000;
  s.warm_pings = 2;
  s.plan_pause = true;
  s.outage_retry = true;
  s.cold_restart_tokens = 30'000;
  s.compact_in_run = 70'000;
  return s;
}

ContextSettings parse_context_settings(core::Core& core) {
  auto stored = core.with_db([](sqlite::Database& db) { return db::read_setting(db, context_setting_key); });
  ContextSettings s = default_context_settings();
  if (stored && *stored) {
    auto parsed = json::parse(**stored);
    if (!parsed || !read_context_object(*parsed, s)) s = default_context_settings();
  }
  keep_in_range(s);
  return s;
}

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

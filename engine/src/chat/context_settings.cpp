#include "engine/src/chat/context_settings.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::chat {
namespace {

constexpr std::array<std::string_view, 16> field_keys = {
    "windowAssistants", "windowCoding",  "windowAgents",      "warmEnabled",       "warmIdleMinutes", "warmMinTokens",
    "warmAll",          "warmPings",     "summaryRestart",    "planPause",         "outageRetry",     "dailyTokenCap",
    "cacheLifetimeMain", "cacheLifetimeTask", "coldRestartTokens", "compactInRun"};

struct BadValue {};

int64_t count_of(const Json& v) {
  if (!v.is_number_integer()) throw BadValue{};
  auto n = json::as_int64(v);
  if (!n || *n < 0) throw BadValue{};
  return *n;
}

std::optional<int64_t> optional_count(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return count_of(v);
}

bool flag_of(const Json& v) {
  if (!v.is_boolean()) throw BadValue{};
  return v.get<bool>();
}

bool is_restart_word(std::string_view s) { return s == "off" || s == "assistants" || s == "all"; }

std::string restart_of(const Json& v) {
  if (v.is_null()) return "off";
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (!is_restart_word(s)) throw BadValue{};
    return s;
  }
  if (v.is_object() && v.size() == 1 && is_restart_word(v.begin().key()) && v.begin().value().is_null())
    return v.begin().key();
  throw BadValue{};
}

std::optional<std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw BadValue{};
  return v.get<std::string>();
}

std::map<std::string, int64_t> agents_of(const Json& v) {
  if (!v.is_object()) throw BadValue{};
  std::map<std::string, int64_t> out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = count_of(it.value());
  return out;
}

void set_field(ContextSettings& s, std::size_t index, const Json& v) {
  switch (index) {
    case 0: s.window_assistants = count_of(v); break;
    case 1: s.window_coding = optional_count(v); break;
    case 2: s.window_agents = agents_of(v); break;
    case 3: s.warm_enabled = flag_of(v); break;
    case 4: s.warm_idle_minutes = count_of(v); break;
    case 5: s.warm_min_tokens = count_of(v); break;
    case 6: s.warm_all = flag_of(v); break;
    case 7: s.warm_pings = count_of(v); break;
    case 8: s.summary_restart = restart_of(v); break;
    case 9: s.plan_pause = flag_of(v); break;
    case 10: s.outage_retry = flag_of(v); break;
    case 11: s.daily_token_cap = optional_count(v); break;
    case 12: s.cache_lifetime_main = optional_text(v); break;
    case 13: s.cache_lifetime_task = optional_text(v); break;
    case 14: s.cold_restart_tokens = optional_count(v); break;
    case 15: s.compact_in_run = optional_count(v); break;
    default: break;
  }
}

std::optional<ContextSettings> read_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  ContextSettings s;
  try {
    if (parsed->is_object()) {
      for (std::size_t i = 0; i < field_keys.size(); ++i) {
        auto it = parsed->find(std::string(field_keys[i]));
        if (it != parsed->end()) set_field(s, i, *it);
      }
    } else if (parsed->is_array()) {
      if (parsed->size() > field_keys.size()) return std::nullopt;
      for (std::size_t i = 0; i < parsed->size(); ++i) set_field(s, i, (*parsed)[i]);
    } else {
      return std::nullopt;
    }
  } catch (const BadValue&) {
    return std::nullopt;
  }
  return s;
}

bool within(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

void keep_in_range(std::optional<int64_t>& v, int64_t lo, int64_t hi) {
  if (v && !within(*v, lo, hi)) v.reset();
}

void validate(ContextSettings& s) {
  const ContextSettings defaults;
  if (!within(s.window_assistants, 20000, 1000000)) s.window_assistants = defaults.window_assistants;
  keep_in_range(s.window_coding, 20000, 1000000);
  std::erase_if(s.window_agents, [](const auto& entry) { return !within(entry.second, 20000, 1000000); });
  if (!within(s.warm_idle_minutes, 5, 55)) s.warm_idle_minutes = defaults.warm_idle_minutes;
  if (!within(s.warm_min_tokens, 10000, 1000000)) s.warm_min_tokens = defaults.warm_min_tokens;
  if (!within(s.warm_pings, 0, 10)) s.warm_pings = defaults.warm_pings;
  keep_in_range(s.daily_token_cap, 10000, 100000000000);
  s.cache_lifetime_main = parse_cache_lifetime(s.cache_lifetime_main);
  s.cache_lifetime_task = parse_cache_lifetime(s.cache_lifetime_task);
  keep_in_range(s.cold_restart_tokens, 10000, 1000000);
  keep_in_range(s.compact_in_run, 50000, 1000000);
}

// Unset or not valid text reads as unset.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !text::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

void apply_token_override(std::optional<int64_t>& field, const char* name, int64_t lower) {
  auto limit = env_token_limit(name, lower);
  if (std::holds_alternative<TokenLimitOff>(limit)) field.reset();
  if (auto* n = std::get_if<int64_t>(&limit)) field = *n;
}

}  // namespace

std::optional<std::string> parse_cache_lifetime(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string t = text::ascii_lower(text::trim(*text));
  if (t == "5m" || t == "1h") return t;
  return std::nullopt;
}

ContextSettings context_settings_from_text(std::string_view text) {
  ContextSettings s = read_record(text).value_or(ContextSettings{});
  validate(s);
  return s;
}

ContextSettings parse_context_settings(core::Core& core) {
  auto stored = core.with_db([](sqlite::Database& db) { return db::read_setting(db, context_setting_key); });
  if (!stored || !*stored) return ContextSettings{};
  return context_settings_from_text(**stored);
}

TokenLimit env_token_limit(const char* name, int64_t lower) {
  auto raw = env_text(name);
  if (!raw) return TokenLimitNotSet{};
  std::string t(text::trim(*raw));
  if (t.empty()) return TokenLimitNotSet{};
  if (text::ascii_lower(t) == "off") return TokenLimitOff{};
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return TokenLimitNotSet{};
  for (std::size_t j = i; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') return TokenLimitNotSet{};
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno == ERANGE || end != t.c_str() + t.size()) return TokenLimitNotSet{};
  if (v < lower || v > 1000000) return TokenLimitNotSet{};
  return static_cast<int64_t>(v);
}

ContextSettings context_settings(core::Core& core) {
  if (core::runner_mode(core)) return parse_context_settings(core);
  ContextSettings s;
  if (auto v = env_text("PELLAKIN_CACHE_LIFETIME_MAIN")) s.cache_lifetime_main = parse_cache_lifetime(*v);
  if (auto v = env_text("PELLAKIN_CACHE_LIFETIME_TASK")) s.cache_lifetime_task = parse_cache_lifetime(*v);
  apply_token_override(s.cold_restart_tokens, "PELLAKIN_COLD_RESTART_TOKENS", 10000);
  apply_token_override(s.compact_in_run, "PELLAKIN_COMPACT_IN_RUN", 50000);
  return s;
}

}  // namespace pellakin::chat

#include "engine/src/runner/context_set.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pellakin::runner {
namespace {

constexpr std::string_view kWindowUnread = "The compaction window could not be read.";
constexpr std::string_view kWindowRange = "The compaction window must be between 20,000 and 1,000,000 tokens.";
constexpr std::string_view kWarmUnread = "The warm compaction settings could not be read.";
constexpr std::size_t kMostAgentWindows = 200;

std::optional<std::string> context_text(std::string_view text) { return std::string(text); }

bool agent_id_valid(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A whole number within [low, high] into `out`; else the unread text for a value that is not a
// whole number, the range text for one outside.
std::optional<std::string> whole_in_range(const Json& value, int64_t low, int64_t high, std::string_view unread,
                                          std::string_view range, int64_t& out) {
  auto number = json::as_int64(value);
  if (!number) return value.is_number_unsigned() ? context_text(range) : context_text(unread);
  if (*number < low || *number > high) return context_text(range);
  out = *number;
  return std::nullopt;
}

// Null (none) or a whole number within [low, high]; anything else the one error text.
std::optional<std::string> optional_whole(const Json& value, int64_t low, int64_t high, std::string_view error,
                                          std::optional<int64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  auto number = json::as_int64(value);
  if (!number || *number < low || *number > high) return context_text(error);
  out = *number;
  return std::nullopt;
}

std::optional<std::string> set_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return context_text("The value must be true or false.");
  out = value.get<bool>();
  return std::nullopt;
}

std::optional<std::string> set_cache_lifetime(chat::ContextSettings& s, const Json& value) {
  constexpr std::string_view error = "cache_lifetime takes main and task, each 5m, 1h or null.";
  if (!value.is_object()) return context_text(error);
  auto main = s.cache_lifetime_main;
  auto task = s.cache_lifetime_task;
  for (const auto& [key, v] : value.items()) {
    if (key != "main" && key != "task") return context_text(error);
    std::optional<std::string> read;
    if (!v.is_null()) {
      if (!v.is_string()) return context_text(error);
      read = chat::parse_cache_lifetime(v.get_ref<const std::string&>());
      if (!read) return context_text(error);
    }
    (key == "main" ? main : task) = read;
  }
  s.cache_lifetime_main = main;
  s.cache_lifetime_task = task;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> edit_compact_window(chat::ContextSettings& settings, const Json& value) {
  if (!value.is_object()) return context_text(kWindowUnread);
  chat::ContextSettings s = settings;
  constexpr int64_t low = 20'000, high = 1'000'000;
  if (auto v = value.find("assistants"); v != value.end()) {
    if (v->is_null()) {
      s.window_assistants = 100'000;
    } else if (auto e = whole_in_range(*v, low, high, kWindowUnread, kWindowRange, s.window_assistants)) {
      return e;
    }
  }
  if (auto v = value.find("coding"); v != value.end()) {
    if (v->is_null()) {
      s.window_coding.reset();
    } else {
      int64_t window = 0;
      if (auto e = whole_in_range(*v, low, high, kWindowUnread, kWindowRange, window)) return e;
      s.window_coding = window;
    }
  }
  if (auto v = value.find("agents"); v != value.end()) {
    if (!v->is_object()) return context_text(kWindowUnread);
    for (const auto& [id, window] : v->items()) {
      if (!agent_id_valid(id)) return context_text(kWindowUnread);
      if (window.is_null()) {
        s.window_agents.erase(id);
        continue;
      }
      int64_t tokens = 0;
      if (auto e = whole_in_range(window, low, high, kWindowUnread, kWindowRange, tokens)) return e;
      s.window_agents[id] = tokens;
    }
    if (s.window_agents.size() > kMostAgentWindows) return context_text(kWindowUnread);
  }
  settings = std::move(s);
  return std::nullopt;
}

std::optional<std::string> edit_warm_compact(chat::ContextSettings& settings, const Json& value) {
  if (!value.is_object()) return context_text(kWarmUnread);
  chat::ContextSettings s = settings;
  if (auto v = value.find("enabled"); v != value.end()) {
    if (!v->is_boolean()) return context_text(kWarmUnread);
    s.warm_enabled = v->get<bool>();
  }
  struct Range {
    const char* key;
    int64_t low, high;
    std::string_view range;
    int64_t& out;
  };
  const Range ranges[] = {
      {"idle_minutes", 5, 55, "The idle time must be between 5 and 55 minutes.", s.warm_idle_minutes},
      {"min_tokens", 10'000, 1'000'000, "The size must be between 10,000 and 1,000,000 tokens.", s.warm_min_tokens},
      {"pings", 0, 10, "The number of keep-alive pings must be between 0 and 10.", s.warm_pings},
  };
  for (const auto& r : ranges) {
    auto v = value.find(r.key);
    if (v == value.end()) continue;
    if (!v->is_number()) return context_text(kWarmUnread);
    if (auto e = whole_in_range(*v, r.low, r.high, kWarmUnread, r.range, r.out)) return e;
  }
  if (auto v = value.find("scope"); v != value.end()) {
    if (*v == "assistants") s.warm_all = false;
    else if (*v == "all") s.warm_all = true;
    else return context_text(kWarmUnread);
  }
  settings = std::move(s);
  return std::nullopt;
}

std::optional<std::string> edit_context_setting(chat::ContextSettings& s, std::string_view key, const Json& value) {
  if (key == "summary_restart") {
    for (const char* word : {"off", "assistants", "all"}) {
      if (value == word) {
        s.summary_restart = word;
        return std::nullopt;
      }
    }
    return context_text("summary_restart must be off, assistants or all.");
  }
  if (key == "plan_pause") return set_bool(value, s.plan_pause);
  if (key == "outage_retry") return set_bool(value, s.outage_retry);
  if (key == "daily_token_cap")
    return optional_whole(value, 10'000, 100'000'000'000,
                          "The daily token cap must be between 10,000 and 100,000,000,000 tokens, or null for none.",
                          s.daily_token_cap);
  if (key == "cache_lifetime") return set_cache_lifetime(s, value);
  if (key == "cold_restart_tokens")
    return optional_whole(value, 10'000, 1'000'000,
                          "cold_restart_tokens must be between 10,000 and 1,000,000 tokens, or null for never.",
                          s.cold_restart_tokens);
  if (key == "compact_in_run")
    return optional_whole(value, 50'000, 1'000'000,
                          "compact_in_run must be between 50,000 and 1,000,000 tokens, or null for never.",
                          s.compact_in_run);
  return context_text("Unknown setting.");
}

}  // namespace pellakin::runner

#pragma once
// The engine-wide context and cache settings of agent runs: compaction windows, keeping idle
// sessions warm, restarts from a summary, pauses, the daily token cap and the prompt-cache
// lifetimes. As the desktop app's runner the engine reads them from "connector.context"; else it
// uses the defaults with a few environment overrides.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/src/core/core_handle.hpp"

namespace pellakin::chat {

inline constexpr std::string_view context_setting_key = "connector.context";

struct ContextSettings {
  int64_t window_assistants = 100000;
  std::optional<int64_t> window_coding;
  std::map<std::string, int64_t> window_agents;  // remote agent id to window, keys in byte order
  bool warm_enabled = true;
  int64_t warm_idle_minutes = 55;
  int64_t warm_min_tokens = 60000;
  bool warm_all = false;
  int64_t warm_pings = 2;
  std::string summary_restart = "off";  // "off", "assistants" or "all"
  bool plan_pause = true;
  bool outage_retry = true;
  std::optional<int64_t> daily_token_cap;
  std::optional<std::string> cache_lifetime_main;  // "5m" or "1h"
  std::optional<std::string> cache_lifetime_task;
  std::optional<int64_t> cold_restart_tokens = 30000;
  std::optional<int64_t> compact_in_run = 70000;
  bool operator==(const ContextSettings&) const = default;
};

// The stored text read into the record and corrected field by field; any parse error gives the
// whole default record.
ContextSettings context_settings_from_text(std::string_view text);
// "connector.context" read under the database lock; never fails.
ContextSettings parse_context_settings(core::Core& core);

// "5m" or "1h" of the trimmed, lower-cased text; anything else none.
std::optional<std::string> parse_cache_lifetime(std::optional<std::string_view> text);

struct TokenLimitNotSet {};
struct TokenLimitOff {};
using TokenLimit = std::variant<TokenLimitNotSet, TokenLimitOff, int64_t>;
// A token count from the environment variable, between `lower` and 1000000.
TokenLimit env_token_limit(const char* name, int64_t lower);

// The record every consumer reads: the stored one as the runner, else the defaults with the
// PELLAKIN_CACHE_LIFETIME_MAIN/_TASK, PELLAKIN_COLD_RESTART_TOKENS and PELLAKIN_COMPACT_IN_RUN
// overrides. Read afresh at each call.
ContextSettings context_settings(core::Core& core);

}  // namespace pellakin::chat

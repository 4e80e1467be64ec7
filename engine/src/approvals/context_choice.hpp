#pragma once
// The two forms of the owner's context choice: the record saved under "connector.context" and
// the "context" member of the runner's status lines.
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::approvals {

// How the engine keeps agent contexts and their cost down. (Its reader and defaults belong to
// the chat settings; this module writes and reports it.)
struct ContextSettings {
  int64_t window_assistants = 0;
  std::optional<int64_t> window_coding;
  std::map<std::string, int64_t> window_agents;  // agent id to window, keys in byte order
  bool warm_enabled = false;
  int64_t warm_idle_minutes = 0;
  int64_t warm_min_tokens = 0;
  bool warm_all = false;
  int64_t warm_pings = 0;
  std::string summary_restart = "off";  // "off", "assistants" or "all"
  bool plan_pause = false;
  bool outage_retry = false;
  std::optional<int64_t> daily_token_cap;
  std::optional<std::string> cache_lifetime_main;
  std::optional<std::string> cache_lifetime_task;
  std::optional<int64_t> cold_restart_tokens;
  std::optional<int64_t> compact_in_run;
};

inline constexpr std::string_view context_setting_key = "connector.context";

// The built-in defaults.
ContextSettings default_context_settings();
// The stored choice ("connector.context", an object of the saved form's keys, missing keys at
// their defaults) with every value checked against its range; anything unreadable gives the
// defaults. Takes the database lock.
ContextSettings parse_context_settings(core::Core& core);

// The saved form (keys in field order).
Json context_choice_saved_form(const ContextSettings& settings);
// Writes the saved form; the one error text is "The choice could not be saved.".
std::optional<std::string> save_context_choice(core::Core& core, const ContextSettings& settings);
// The report form; written with json::write_sorted.
Json context_choice_report(const ContextSettings& settings);

}  // namespace pellakin::approvals

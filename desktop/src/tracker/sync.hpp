#pragma once
// One local day of tracked totals as the service takes it: minutes by category, project, app
// and coding agent, bounded and in a fixed order so that equal days give equal bytes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/src/time/category.hpp"

namespace pellakin::desktop::tracker {

struct AppDayRow {
  std::string name;
  int64_t minutes = 0;
  time::ActivityClass activity_class = time::ActivityClass::other;
};

struct AgentDayRow {
  std::string agent;
  std::optional<std::string> project_id;  // the service's project, already mapped
  int64_t active_ms = 0;
  double cost_usd = 0;
  int64_t sessions = 0;
};

struct DayRows {
  std::vector<AppDayRow> apps;
  std::vector<AgentDayRow> agents;
};

using ProjectMap = std::map<std::string, std::optional<std::string>>;

// The integer under `key` clamped to 0..1440; anything else (fraction, negative, other type) 0.
int64_t day_minutes_field(const Json& value, std::string_view key);

// Without control and invisible formatting characters, trimmed, at most 80 UTF-16 units;
// "Unknown" when nothing is left.
std::string clean_app_label(std::string_view name);

// The payload of one day of the days report, or none when the day has nothing to report.
std::optional<Json> day_payload_builder(const Json& day, int32_t zone_offset_min, const ProjectMap& project_map,
                                        const DayRows& rows);

// {"days": [payload, ...]}
Json days_request_body(const std::vector<Json>& payloads);
// "td-" and the first 48 hex digits of the SHA-256 of the compact request body.
std::string batch_idempotency_key(const std::vector<Json>& payloads);

// Milliseconds since 1970 of "YYYY-MM-DDTHH:MM:SS[.fff][Z|+HH:MM]", or none.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace pellakin::desktop::tracker

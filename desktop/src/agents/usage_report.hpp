#pragma once
// The coding agents' work over a window: agent time (parallel sessions add up), wall-clock time,
// API-equivalent cost, and the projects, models and sessions behind them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/src/time/project_index.hpp"
#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/time/text_map.hpp"

namespace pellakin::desktop::agents {

inline constexpr std::string_view kCostLabel =
    "API-equivalent cost (what these tokens would cost on the API; subscriptions do not pay this)";
inline constexpr std::string_view kUnknownModel = "(unknown model)";

// Local project keys mapped to the service's projects, and the service projects' names.
struct ProjectMapping {
  std::map<std::string, std::optional<std::string>> project_map;
  time::TextMap<std::string> names;
};

struct ResolvedProject {
  std::string key;  // "cv:{id}" when mapped
  std::string name;
  std::optional<std::string> mapped_to;
};

struct ProjectUsage {
  std::string key;
  std::string name;
  std::optional<std::string> corvessa_project_id;
  int64_t agent_ms = 0;
  int64_t wall_ms = 0;
  double cost_usd = 0.0;
  int64_t unpriced_tokens = 0;
};

struct ModelUsage {
  std::string model;
  bool priced = true;
  double cost_usd = 0.0;
  int64_t tokens = 0;
  int64_t requests = 0;
};

struct SessionUsage {
  std::string source;
  std::string session;  // the folder id's first 8 characters
  std::string project;
  int64_t agent_ms = 0;
  double cost_usd = 0.0;
  int64_t last_ms = 0;
};

struct AgentUsageReport {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  int64_t agent_ms = 0;
  int64_t wall_ms = 0;
  std::string cost_label;
  double cost_usd = 0.0;
  int64_t unpriced_tokens = 0;
  std::optional<int64_t> cost_since_ms;  // the oldest usage row of the whole table
  std::string price_table_date;
  std::vector<ProjectUsage> projects;
  std::vector<ModelUsage> models;
  std::vector<SessionUsage> sessions;
};

ResolvedProject resolve_project_key(const ProjectMapping& mapping, const time::ProjectIndex& index,
                                    std::string_view local_key);

// Length of the union of [start, end) pairs.
int64_t merged_span_ms(std::vector<std::pair<int64_t, int64_t>> spans);

// An interval counts whole when it starts in [from_ms, to_ms); usage rows by their time.
time::TimeResult<AgentUsageReport> agent_usage_report(time::TimeDb& db, int64_t from_ms, int64_t to_ms,
                                                      const time::ProjectIndex& index, std::string_view home,
                                                      const ProjectMapping& mapping, uint64_t max_sessions);

// Keys in the report's field order.
Json agent_usage_report_json(const AgentUsageReport& report);

}  // namespace pellakin::desktop::agents

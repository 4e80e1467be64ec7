#pragma once
// What the daily sync adds to each of the last seven local days: the apps with their main
// class, and the coding agents' time and cost per assistant and service project.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/time/category.hpp"
#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::agents {

struct AppLine {
  std::string label;
  int64_t minutes = 0;  // truncated
  time::ActivityClass activity = time::ActivityClass::other;
};

struct AgentLine {
  std::string agent;  // "claude", "codex" or "other"
  std::optional<std::string> project_id;
  int64_t ms = 0;
  double cost_usd = 0.0;
  uint64_t sessions = 0;
};

struct SyncDayExtras {
  std::vector<AppLine> apps;
  std::vector<AgentLine> agents;
};

// The label of a web app installed from a browser, by its bundle id; none for other apps.
std::optional<std::string_view> web_app_browser(std::string_view bundle_id);

// The seven local days ending today, keyed "YYYY-MM-DD"; empty without time.db. A database that
// cannot be read is an error: the sync then sends nothing rather than zero agent time.
std::expected<std::map<std::string, SyncDayExtras>, std::string> sync_day_extras(
    const std::filesystem::path& db_path, const time::ZoneSetting& zone, int64_t now_ms, std::string_view home,
    const std::map<std::string, std::optional<std::string>>& project_map);

// The agent half of the same seven days alone, for a caller that reads the days' apps itself.
std::expected<std::map<std::string, std::vector<AgentLine>>, std::string> sync_day_agent_lines(
    const std::filesystem::path& db_path, const time::ZoneSetting& zone, int64_t now_ms, std::string_view home,
    const std::map<std::string, std::optional<std::string>>& project_map);

}  // namespace pellakin::desktop::agents

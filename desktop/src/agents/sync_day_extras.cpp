#include "desktop/src/agents/sync_day_extras.hpp"

#include <array>
#include <set>
#include <tuple>

#include "desktop/src/agents/agent_store.hpp"
#include "desktop/src/agents/mcp_tools.hpp"
#include "desktop/src/agents/pricing.hpp"
#include "desktop/src/time/project_index.hpp"
#include "desktop/src/time/project_key.hpp"
#include "desktop/src/time/service.hpp"
#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/time/timeline.hpp"

namespace pellakin::desktop::agents {
namespace {

constexpr std::pair<std::string_view, std::string_view> kWebAppBrowsers[] = {
    {"com.google.Chrome.app.", "Google Chrome"},
    {"com.microsoft.edgemac.app.", "Microsoft Edge"},
    {"com.brave.Browser.app.", "Brave Browser"},
    {"com.apple.Safari.WebApp.", "Safari"},
};

// (local day, agent, service project); std::optional orders absent first.
using AgentLineKey = std::tuple<uint32_t, std::string, std::optional<std::string>>;

struct AgentLineSums {
  std::set<std::string> sessions;
  int64_t ms = 0;
  double cost_usd = 0.0;
};

std::optional<std::string> mapped_project(const std::map<std::string, std::optional<std::string>>& project_map,
                                          const std::string& key) {
  auto it = project_map.find(key);
  return it == project_map.end() ? std::nullopt : it->second;
}

std::vector<AppLine> day_app_lines(const time::DayReport& report) {
  constexpr std::size_t kClasses = std::size(time::kActivityClasses);
  std::map<std::string, std::array<int64_t, kClasses>> class_ms;
  for (const auto& event : report.events) {
    auto index = static_cast<std::size_t>(event.activity);
    if (index >= kClasses) index = 0;  // an unknown class counts as work
    auto [it, fresh] = class_ms.try_emplace(event.app);
    if (fresh) it->second.fill(0);
    it->second[index] += event.end_ms - event.start_ms;
  }
  std::vector<AppLine> lines;
  for (const auto& app : report.by_app) {
    AppLine line{std::string(web_app_browser(app.bundle_id).value_or(app.app)), app.ms / 60'000, app.activity};
    if (auto it = class_ms.find(app.app); it != class_ms.end()) {
      std::size_t best = 0;
      for (std::size_t c = 1; c < kClasses; ++c)
        if (it->second[c] > it->second[best]) best = c;
      if (it->second[best] > 0) line.activity = time::kActivityClasses[best];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::optional<std::string_view> web_app_browser(std::string_view bundle_id) {
  for (const auto& [prefix, label] : kWebAppBrowsers)
    if (bundle_id.starts_with(prefix)) return label;
  return std::nullopt;
}

namespace {

// Each day's agent lines over one open connection; days keyed "YYYY-MM-DD".
std::expected<std::map<std::string, std::vector<AgentLine>>, std::string> agent_lines_of(
    time::TimeDb& db, const time::ZoneSetting& zone, uint32_t from, uint32_t today, std::string_view home,
    const std::map<std::string, std::optional<std::string>>& project_map) {
  auto index = time::load_project_index(db);
  if (!index) return std::unexpected(index.error().display());
  const int64_t range_start = time::day_start_ms(from, zone);
  const int64_t range_end = time::day_start_ms(time::add_days_ymd(today, 1), zone);

  std::map<AgentLineKey, AgentLineSums> sums;
  auto files = load_agent_files(db, range_start, range_end, *index, home);
  if (!files) return std::unexpected(files.error().display());
  for (const auto& interval : agent_intervals(*files)) {
    // Dated by the offset the span was recorded at.
    if (interval.local_day < from || interval.local_day > today) continue;
    auto& s = sums[{interval.local_day, agent_source_name(interval.session_key),
                    mapped_project(project_map, interval.project_key)}];
    s.ms += interval.end_ms - interval.start_ms;
    s.sessions.insert(interval.session_key);
  }
  files->clear();
  auto usage = load_agent_usage(db, range_start, range_end);
  if (!usage) return std::unexpected(usage.error().display());
  for (const auto& row : *usage) {
    // Dated in the current zone, not the zone the row was recorded in.
    const uint32_t day = time::local_day_from_ms(row.ts_ms, time::zone_offset_minutes(zone, row.ts_ms));
    if (day < from || day > today) continue;
    const auto cost = usage_cost_usd(row.model, usage_pricing_of(row));
    if (!cost) continue;
    const std::string project = time::project_key_for_folder(*index, row.cwd, home);
    auto& s = sums[{day, agent_source_name(row.source), mapped_project(project_map, project)}];
    s.cost_usd += *cost;
    s.sessions.insert(row.session_key);
  }
  std::map<std::string, std::vector<AgentLine>> out;
  for (auto& [key, s] : sums) {
    if (s.ms == 0 && !(s.cost_usd > 0)) continue;
    const auto& [day, agent, project_id] = key;
    out[format_day(day)].push_back({agent, project_id, s.ms, s.cost_usd, s.sessions.size()});
  }
  return out;
}

}  // namespace

std::expected<std::map<std::string, SyncDayExtras>, std::string> sync_day_extras(
    const std::filesystem::path& db_path, const time::ZoneSetting& zone, int64_t now_ms, std::string_view home,
    const std::map<std::string, std::optional<std::string>>& project_map) {
  std::map<std::string, SyncDayExtras> out;
  if (!time::time_db_present(db_path)) return out;
  auto db = time::open_time_db(db_path, time::TimeDbMode::query);
  if (!db) return std::unexpected(db.error().display());
  const uint32_t today = time::local_day_in_zone(zone, now_ms);
  const uint32_t from = time::add_days_ymd(today, -6);
  {
    auto rules = time::load_time_rules(*db);
    if (!rules) return std::unexpected(rules.error().display());
    for (uint32_t day = from; day <= today; day = time::add_days_ymd(day, 1)) {
      auto report = time::build_day_timeline(*db, time::day_start_ms(day, zone),
                                             time::day_start_ms(time::add_days_ymd(day, 1), zone), home, *rules);
      if (!report) return std::unexpected(report.error().display());
      out[format_day(day)].apps = day_app_lines(*report);
    }
  }
  auto agents = agent_lines_of(*db, zone, from, today, home, project_map);
  if (!agents) return std::unexpected(agents.error());
  for (auto& [date, lines] : *agents) out[date].agents = std::move(lines);
  return out;
}

std::expected<std::map<std::string, std::vector<AgentLine>>, std::string> sync_day_agent_lines(
    const std::filesystem::path& db_path, const time::ZoneSetting& zone, int64_t now_ms, std::string_view home,
    const std::map<std::string, std::optional<std::string>>& project_map) {
  if (!time::time_db_present(db_path)) return std::map<std::string, std::vector<AgentLine>>{};
  auto db = time::open_time_db(db_path, time::TimeDbMode::query);
  if (!db) return std::unexpected(db.error().display());
  const uint32_t today = time::local_day_in_zone(zone, now_ms);
  return agent_lines_of(*db, zone, time::add_days_ymd(today, -6), today, home, project_map);
}

}  // namespace pellakin::desktop::agents

#include "desktop/src/commands/time_agents_reply.hpp"

#include <nlohmann/json.hpp>

#include "desktop/src/time/project_index.hpp"
#include "desktop/src/time/service.hpp"
#include "desktop/src/time/store/time_db.hpp"

namespace pellakin::desktop {

int weekday_of(uint32_t day) {
  const int64_t days = time::days_from_civil(static_cast<int32_t>(day / 10000), static_cast<int32_t>(day / 100 % 100),
                                             static_cast<int32_t>(day % 100));
  // 1970-01-01 was a Thursday; the remainder keeps its sign, so shift it into 0..6.
  return static_cast<int>((days % 7 + 10) % 7);
}

Result<Json> time_agents_reply(const std::filesystem::path& db_path, const time::ZoneSetting& zone, int64_t now_ms,
                               std::string_view home, const agents::ProjectMapping& mapping) {
  if (!time::time_db_present(db_path)) {
    // Not the report of an empty range: no label, no date, no window.
    const Json empty = agents::agent_usage_report_json(agents::AgentUsageReport{});
    return Json{{"today", empty}, {"week", empty}, {"has_db", false}};
  }
  auto db = time::open_time_db(db_path, time::TimeDbMode::query);
  if (!db) return std::unexpected(db.error().display());
  auto index = time::load_project_index(*db);
  if (!index) return std::unexpected(index.error().display());
  const uint32_t today = time::local_day_in_zone(zone, now_ms);
  const int64_t today_start = time::day_start_ms(today, zone);
  const int64_t tomorrow_start = time::day_start_ms(time::add_days_ymd(today, 1), zone);
  const int64_t week_start = time::day_start_ms(time::add_days_ymd(today, -weekday_of(today)), zone);
  auto day = agents::agent_usage_report(*db, today_start, tomorrow_start, *index, home, mapping, 5);
  if (!day) return std::unexpected(day.error().display());
  auto week = agents::agent_usage_report(*db, week_start, tomorrow_start, *index, home, mapping, 8);
  if (!week) return std::unexpected(week.error().display());
  return Json{{"today", agents::agent_usage_report_json(*day)},
              {"week", agents::agent_usage_report_json(*week)},
              {"has_db", true}};
}

}  // namespace pellakin::desktop

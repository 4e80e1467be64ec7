#include "desktop/src/time/service.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/src/time/category.hpp"
#include "desktop/src/time/project_index.hpp"
#include "desktop/src/time/timeline.hpp"

namespace pellakin::desktop::time {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;
constexpr std::size_t kFocusEntryFields = 4;

// The entries when the text is exactly an array of arrays of integers.
std::optional<std::vector<std::vector<int64_t>>> parse_focus_entries(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::vector<int64_t>> entries;
  for (const auto& entry : *parsed) {
    if (!entry.is_array()) return std::nullopt;
    std::vector<int64_t> values;
    for (const auto& v : entry) {
      auto n = json::as_int64(v);
      if (!n) return std::nullopt;
      values.push_back(*n);
    }
    entries.push_back(std::move(values));
  }
  return entries;
}

Json day_object(uint32_t day, const DayReport& report, const std::vector<std::vector<int64_t>>& focus) {
  Json by_category = Json::array();
  int64_t work_ms = 0;
  bool work_seen = false;
  int64_t distraction_ms = 0;
  for (const auto& c : report.by_class) {
    by_category.push_back({{"category", activity_class_text(c.activity)}, {"minutes", rounded_minutes(c.ms)}});
    if (c.activity == ActivityClass::work && !work_seen) {
      work_ms = c.ms;
      work_seen = true;
    }
    if (c.activity == ActivityClass::social || c.activity == ActivityClass::entertainment) distraction_ms += c.ms;
  }
  Json by_project = Json::array();
  for (const auto& p : report.by_project) {
    by_project.push_back({{"key", p.key}, {"minutes", rounded_minutes(p.ms)}, {"project", p.project}});
  }
  Json sessions = Json::array();
  for (const auto& e : focus) {
    if (e.size() < kFocusEntryFields) continue;
    sessions.push_back({{"distractions", e[3]},
                        {"end", format_utc_iso(e[1])},
                        {"minutes", e[2]},
                        {"start", format_utc_iso(e[0])}});
  }
  return Json{{"by_category", std::move(by_category)},
              {"by_project", std::move(by_project)},
              {"date", date_text(day)},
              {"distraction_min", rounded_minutes(distraction_ms)},
              {"focus_min", rounded_minutes(report.focus_ms)},
              {"focus_sessions", std::move(sessions)},
              {"tracked_min", rounded_minutes(report.tracked_ms)},
              {"work_min", rounded_minutes(work_ms)}};
}

}  // namespace

std::string date_text(uint32_t day) {
  return fmt::format("{:04}-{:02}-{:02}", day / 10000, day / 100 % 100, day % 100);
}

int64_t rounded_minutes(int64_t ms) { return (ms + 30'000) / 60'000; }

TimeResult<Json> days_report_json(TimeDb& db, uint32_t from, uint32_t to, const ZoneSetting& zone,
                                  std::string_view home) {
  // Both ends as real dates first, so a day number past a month's end cannot widen the range.
  from = add_days_ymd(from, 0);
  to = add_days_ymd(to, 0);
  if (to < from) return std::unexpected(TimeStoreError::message("from must be on or before to"));
  const auto days_of = [](uint32_t d) {
    return days_from_civil(static_cast<int32_t>(d / 10000), static_cast<int32_t>(d / 100 % 100),
                           static_cast<int32_t>(d % 100));
  };
  if (days_of(to) - days_of(from) + 1 > kMaxReportDays) return std::unexpected(TimeStoreError::message("at most 31 days"));

  auto rules = load_time_rules(db);
  if (!rules) return std::unexpected(rules.error());
  Json days = Json::array();
  for (uint32_t day = from;; day = add_days_ymd(day, 1)) {
    const int64_t start = day_start_ms(day, zone);
    const int64_t end = day_start_ms(add_days_ymd(day, 1), zone);
    auto report = build_day_timeline(db, start, end, home, *rules);
    if (!report) return std::unexpected(report.error());
    auto focus = focus_entries(db, day);
    if (!focus) return std::unexpected(focus.error());
    days.push_back(day_object(day, *report, *focus));
    if (day >= to) break;
  }
  return Json{{"days", std::move(days)}};
}

TimeResult<std::vector<std::vector<int64_t>>> focus_entries(TimeDb& db, uint32_t day) {
  auto value = meta_value(db, "focus:" + std::to_string(day));
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::vector<std::vector<int64_t>>{};
  return parse_focus_entries(**value).value_or(std::vector<std::vector<int64_t>>{});
}

std::string format_utc_iso(int64_t instant_ms) {
  int64_t days = instant_ms / kMsPerDay;
  int64_t rest = instant_ms % kMsPerDay;
  if (rest < 0) {  // before 1970: the day rounds down
    rest += kMsPerDay;
    --days;
  }
  const CivilDate d = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", d.year, d.month, d.day, rest / 3'600'000,
                     rest / 60'000 % 60, rest / 1000 % 60, rest % 1000);
}

bool time_db_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

std::expected<Json, std::string> recent_days_json(const std::filesystem::path& path, const ZoneSetting& zone,
                                                  int64_t now_ms, std::string_view home, int n) {
  if (!time_db_present(path)) return Json{{"days", Json::array()}};
  auto db = open_time_db(path, TimeDbMode::query);
  if (!db) return std::unexpected(db.error().display());
  const uint32_t today = local_day_in_zone(zone, now_ms);
  auto doc = days_report_json(*db, add_days_ymd(today, -(n - 1)), today, zone, home);
  if (!doc) return std::unexpected(doc.error().display());
  return std::move(*doc);
}

}  // namespace pellakin::desktop::time

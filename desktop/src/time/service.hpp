#pragma once
// Day totals over a range of local days: the one document every minutes-per-day figure of the
// application comes from (today's view, the project list, the daily sync, the time tools).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::time {

inline constexpr int64_t kMaxReportDays = 31;

// "YYYY-MM-DD" of a day number YYYYMMDD.
std::string date_text(uint32_t day);

// (ms + 30 s) / 1 min: the nearest minute, halves up.
int64_t rounded_minutes(int64_t ms);

// {"days": [...]} for `from` through `to`, both ends included (at most 31 days), every object's
// members sorted by name. Day numbers that are not dates are taken as the date they roll over to.
TimeResult<Json> days_report_json(TimeDb& db, uint32_t from, uint32_t to, const ZoneSetting& zone,
                                  std::string_view home);

// The day's stored focus entries; a damaged value gives none.
TimeResult<std::vector<std::vector<int64_t>>> focus_entries(TimeDb& db, uint32_t day);

// "2024-03-09T14:05:00.000Z".
std::string format_utc_iso(int64_t instant_ms);

// The document of the `n` local days ending with the day of `now_ms` in `zone`, or the error's
// display text. A database that does not exist gives no days and is not created.
std::expected<Json, std::string> recent_days_json(const std::filesystem::path& path, const ZoneSetting& zone,
                                                  int64_t now_ms, std::string_view home, int n);

// Whether the file can be examined at all (readers treat anything else as "no data yet").
bool time_db_present(const std::filesystem::path& path);

}  // namespace pellakin::desktop::time

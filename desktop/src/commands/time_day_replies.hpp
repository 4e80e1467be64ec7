#pragma once
// The window's views of the day report: today's totals and the projects of the last 30 days.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop {

// "Work", "Messages & email", ...; an unknown class name is its own label.
std::string category_label(std::string_view class_name);

// A member as a signed 64-bit integer; 0 for anything else.
int64_t json_int_or_zero(const Json& object, std::string_view member);

// The reply of `time_today` from a range document of today (has_db false when it has no day).
Json today_from_days(const Json& doc);
// The reply of `time_local_projects` from a range document: each key's minutes summed over its
// days under the name of the first day that has it, positive sums only, most minutes first.
Json local_projects_from_days(const Json& doc, const std::map<std::string, std::optional<std::string>>& project_map);

// The reply of `time_today` for the day of `now_ms` in `zone`; `has_db` false without time.db.
Result<Json> time_today_reply(const std::filesystem::path& db_path, const time::ZoneSetting& zone, int64_t now_ms,
                              std::string_view home);

// The reply of `time_local_projects`: every key with minutes in the last 30 days, most first.
Result<Json> local_projects_reply(const std::filesystem::path& db_path, const time::ZoneSetting& zone, int64_t now_ms,
                                  std::string_view home,
                                  const std::map<std::string, std::optional<std::string>>& project_map);

}  // namespace pellakin::desktop

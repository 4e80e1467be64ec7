#pragma once
// The day timeline: one local day's window events read from the time database, each attributed
// to a project and given its activity class, condensed into the day's report.
#include <cstdint>
#include <string_view>

#include "desktop/src/time/project_index.hpp"
#include "desktop/src/time/report.hpp"
#include "desktop/src/time/store/time_db.hpp"

namespace pellakin::desktop::time {

// Events overlapping [range_start_ms, range_end_ms) are read whole; the report clips them.
TimeResult<DayReport> build_day_timeline(TimeDb& db, int64_t range_start_ms, int64_t range_end_ms,
                                         std::string_view home, const TimeRules& rules);

}  // namespace pellakin::desktop::time

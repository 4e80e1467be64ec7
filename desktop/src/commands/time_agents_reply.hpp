#pragma once
// The tray's Agents tab: the coding agents' time and API-equivalent cost today and this week.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/agents/usage_report.hpp"
#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop {

// 0 for Monday through 6 for Sunday.
int weekday_of(uint32_t day);

// {"today", "week", "has_db"}: two usage reports from one snapshot of the zone; without time.db
// both are empty reports and nothing is read or created.
Result<Json> time_agents_reply(const std::filesystem::path& db_path, const time::ZoneSetting& zone, int64_t now_ms,
                               std::string_view home, const agents::ProjectMapping& mapping);

}  // namespace pellakin::desktop

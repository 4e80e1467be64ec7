#pragma once
// What the daily sync, the backups and the session ingest share: day-payload hashes, backup
// file names, listing names and the bound on agent folders.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/src/agents/agent_event.hpp"

namespace pellakin::desktop::tracker {

// SHA-256 of the value's compact text with every object's members in byte order.
std::string payload_hash(const Json& value);
// Whether the day payload differs from what was last pushed for its "date"; false for a payload
// without a text "date".
bool day_payload_changed(const std::map<std::string, std::string>& pushed, const Json& payload);
// Deep copies without the per-app and per-agent detail ("by_app", "by_agent").
std::vector<Json> strip_detail_members(const std::vector<Json>& payloads);

// The day number of a daily backup file "daily-{n}.db", else none.
std::optional<int32_t> backup_day_of_file(const std::filesystem::directory_entry& entry);
// The backup dates (YYYYMMDD) that fall on a Monday, in the list's order.
std::vector<int64_t> monday_backup_dates(const std::vector<int64_t>& dates);

// Copies with each working folder bounded to 256 code points on a character boundary.
std::vector<agents::AgentEvent> cap_event_texts(const std::vector<agents::AgentEvent>& events);

}  // namespace pellakin::desktop::tracker

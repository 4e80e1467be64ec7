#pragma once
// The calendar feed: one 15-minute iCalendar event per coming run of the routines and scheduled
// workflows within 30 days, for calendar programs that subscribe to the feed address.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/src/automation/automation_request.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::automation {

inline constexpr std::size_t kFeedEvents = 2000;
inline constexpr std::string_view kFeedUidDomain = "automation.pellakin.invalid";

AutomationReply calendar_feed(core::Core& core);
AutomationReply calendar_feed_at(core::Core& core, int64_t now_ms);

// 20250102T090000Z
std::string format_ics_time(int64_t ms);
// Appends the line folded at 75 octets (never inside a character), each piece ending in CR LF.
void write_ics_line(std::string& out, std::string_view line);
// The SUMMARY value: line breaks as \n, "," ";" and "\" escaped, other control characters dropped.
std::string ics_escape_text(std::string_view text);

}  // namespace pellakin::automation

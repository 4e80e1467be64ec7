#pragma once
// The log target of the tracker thread's own lines.
#include <string_view>

namespace pellakin::desktop::tracker {
inline constexpr std::string_view kTrackerLog = "corvessa_desktop_lib::tracker::engine";
}

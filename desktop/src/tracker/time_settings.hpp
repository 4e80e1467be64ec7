#pragma once
// The user's time-tracking choices and their file "time_settings.json": the record, its reading
// and writing, and the repair applied on every read and change.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/platform/browser_apps.hpp"

namespace pellakin::desktop::tracker {

struct LastFocus {
  uint32_t planned_min = 25;
  std::optional<std::string> task_id;
  std::optional<std::string> project_id;
  bool operator==(const LastFocus&) const = default;
};

struct TimeSettings {
  bool enabled = false;
  std::optional<int64_t> paused_until_ms;
  std::map<std::string, bool> browsers;  // bundle id -> may ask for the front tab's address
  bool documents_consent = false;
  bool sync_enabled = false;
  bool support_presence = false;
  std::map<std::string, std::optional<std::string>> project_map;  // local key -> service project id
  LastFocus last_focus;
  bool operator==(const TimeSettings&) const = default;
};

// The browsers whose front tab may be asked for are the platform's (platform/browser_apps.hpp).
using desktop::browser_consent_bundle;
using desktop::browser_name_for_bundle;
using desktop::known_browsers;
using desktop::KnownBrowser;

// The file's record; a wrong type, an out-of-range number or a bad member is an error.
Status read_time_settings(const Json& value, TimeSettings& out);
// All eight members (and the three of `last_focus`) in file order, null for absent values.
Json time_settings_json(const TimeSettings& settings);
// The file's bytes: two-space indent, no newline at the end.
std::string time_settings_file_text(const TimeSettings& settings);

TimeSettings normalize_time_settings(TimeSettings settings);

}  // namespace pellakin::desktop::tracker

#pragma once
// What the sampler reads through the platform: window attributes, and the browsers' front tab
// (the permission check and its grant, object specifiers and the get-data event). None of these
// report errors: a failure is "unknown" or none.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/src/platform/tracker_platform.hpp"

namespace pellakin::desktop::tracker {

// "granted", "not_asked", "denied", "not_running" or "unknown".
std::string_view automation_grant_text(AutomationGrant grant);
AutomationGrant automation_grant_for_status(std::optional<int32_t> status);
// With `ask` the user may be prompted; the tracker never asks.
AutomationGrant automation_grant(TrackerPlatform& platform, const std::string& bundle_id, bool ask);

std::optional<ObjectSpecifier> front_window_specifier();
// The property `code` of the container; none when either is missing or the code is not four
// ASCII characters.
std::optional<ObjectSpecifier> property_specifier(std::string_view code, std::optional<ObjectSpecifier> container);

inline constexpr std::size_t kAppleEventTextLimit = 8192;
// The text the app answers: 1..8192 bytes of UTF-8, as sent (not trimmed); none on a failed
// send, an error number, a missing direct object or any other size or bytes.
std::optional<std::string> apple_event_get_text(TrackerPlatform& platform, const std::string& bundle_id,
                                                std::optional<ObjectSpecifier> specifier);

// The attribute's value when it is a text.
std::optional<std::string> ax_string_attribute(TrackerPlatform& platform, const AxElement& element,
                                               std::string_view name);

struct FocusedWindowTexts {
  std::optional<std::string> title;
  std::optional<std::string> document;  // a "file://" address
};
// "AXTitle" and "AXDocument" of the app's "AXFocusedWindow"; each may be absent.
FocusedWindowTexts focused_window_texts(TrackerPlatform& platform, const FrontApp& app);

struct GrantProbe {
  AutomationGrant grant = AutomationGrant::unknown;
  uint64_t probed_mono_ms = 0;
  int pid = 0;          // the process that answered; another one is asked afresh
  uint32_t misses = 0;  // ungranted answers in a row from that process
  bool due = false;     // asked again at the next sample
};
using GrantCache = std::unordered_map<std::string, GrantProbe>;  // bundle id -> last probe

// Makes every answer but "granted" due at the next sample; what was learned of the process stays.
void forget_unsettled_grants(GrantCache& cache);

}  // namespace pellakin::desktop::tracker

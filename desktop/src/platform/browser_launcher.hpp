#pragma once
// A known browser's launcher that starts it with its renderer's accessibility forced
// (Chromium-family browsers show their address bar on the accessibility bus only so started):
// the user's copy of the system's desktop entry with the flag where the browser receives it,
// kept in step with the entry it was copied from.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::desktop {

inline constexpr std::string_view kForcedAccessibility = "--force-renderer-accessibility";

// The entry's text with the flag on every command of its [Desktop Entry] and [Desktop Action]
// groups: after the application id for "flatpak run", after the program otherwise (also behind
// "env NAME=value"). Nothing when every command has it already; an error saying why when a
// command cannot be read for certain.
Result<std::optional<std::string>> entry_with_forced_accessibility(std::string_view text);

// For the browser the user asked about: the entry that starts it with the flag, written as the
// user's copy of its system entry when needed. The error says what the user can do instead; the
// system's entry and an entry of the user's own are never changed.
Result<std::filesystem::path> offer_forced_accessibility_entry(const std::string& bundle_id);

// Every copy written above follows its system entry again: rewritten when that changed, removed
// when it is gone or can no longer be read.
void sync_forced_accessibility_entries();

}  // namespace pellakin::desktop

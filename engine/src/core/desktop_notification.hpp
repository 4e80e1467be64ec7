#pragma once
// Desktop notifications. The title and body always reach the notifier as arguments of their own,
// never as part of script text: `osascript` (with a fixed script reading its arguments) where it
// is on the child search path, else `notify-send`; with neither, nothing is shown.
#include <optional>
#include <string>
#include <string_view>

#include "base/process/process.hpp"

namespace pellakin::core {

struct Core;

// Secrets masked, control characters made spaces, cut after 200 characters.
std::string event_text_clean(std::string_view text);

// The notifier to run, or nothing when the settings, the agent's `notify` choice or the missing
// notifier say no notification is shown.
std::optional<process::Command> notification_command(Core& core, std::optional<std::string_view> agent_id,
                                                     std::optional<std::string_view> kind, std::string_view title,
                                                     std::string_view body);

// Shows the notification from a short-lived thread of its own; never waits, never reports.
void notify_macos(Core& core, std::optional<std::string_view> agent_id, std::optional<std::string_view> kind,
                  std::string_view title, std::string_view body);

}  // namespace pellakin::core

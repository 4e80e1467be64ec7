#pragma once
// Desktop notification texts and quiet helper commands.
#include <string>
#include <string_view>

#include "base/process/process.hpp"

namespace pellakin::channels {

// Secrets masked, control characters (below U+0020, U+007F to U+009F) as spaces, at most 200
// characters.
std::string notification_text(std::string_view text);

// An AppleScript string literal: backslashes doubled, double quotes escaped, in double quotes.
std::string applescript_string(std::string_view text);

// Runs the command with the engine's search PATH and no standard streams, waits for its end and
// ignores the outcome (a start failure included). Meant for a thread of its own.
void run_quietly(process::Command command);

}  // namespace pellakin::channels

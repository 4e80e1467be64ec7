#pragma once
// The sentences a turn ends with: why an agent program stopped, and the short note that
// replaces a routine run's answer that nothing changed.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellakin::turn {

// `wait_status` is the raw wait status of the process, none when it ended without one.
std::string exit_message(std::string_view program, std::optional<int> wait_status);

// A routine run's assistant answer "[[no-update]]" (white space around it allowed) becomes the
// system note "Routine ran: nothing to report"; anything else is returned as it is.
std::pair<std::string, std::string> routine_no_update_message(bool no_update_allowed, std::string_view role,
                                                              std::string_view content);

}  // namespace pellakin::turn

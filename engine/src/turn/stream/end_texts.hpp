#pragma once
// The sentences a turn ends with: why an agent program stopped, how to sign claude in when its
// service refused it, and the short note that replaces a routine run's answer that nothing changed.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellakin::turn {

// `wait_status` is the raw wait status of the process, none when it ended without one.
std::string exit_message(std::string_view program, std::optional<int> wait_status);

// Follows claude's own words ("Please run /login", a command of its interactive session) when
// its service refused the turn's sign-in: how to sign it in for the engine's runs.
inline constexpr std::string_view claude_sign_in_notice =
    "claude is not signed in on this computer, or its sign-in was refused. Sign it in as this user: run `claude` "
    "in a terminal and type /login, or `pellakin call claude_auth_start '{\"account\":\"claudeai\"}'` and open "
    "the address it answers; then send the message again.";

// A routine run's assistant answer "[[no-update]]" (white space around it allowed) becomes the
// system note "Routine ran: nothing to report"; anything else is returned as it is.
std::pair<std::string, std::string> routine_no_update_message(bool no_update_allowed, std::string_view role,
                                                              std::string_view content);

}  // namespace pellakin::turn

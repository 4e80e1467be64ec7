#pragma once
// A walled run's own git that had to sign in to a remote over HTTPS: the walls hide the user's
// stored git credentials (the store helper's file, the usual credential files) from every run,
// so git asked for a user name where no one can answer, and the run's push, fetch or pull there
// did not happen. Nothing of that reaches the engine but git's own words in the tool's output,
// which the chat's sentence is read from.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/run/task_live_record.hpp"

namespace pellakin::coding_git {

// The address git could not sign in to, as "scheme://host[:port]", from a line of git's
// "could not read Username for '<address>'" (or Password); none where it names no plain host.
std::optional<std::string> sign_in_address_of(std::string_view output);

// The chat's sentence for a walled turn whose tools' output holds such lines: the addresses, at
// most three named; none when there are none.
std::optional<std::string> sign_in_held_note(const std::vector<run::ToolEntry>& entries);

}  // namespace pellakin::coding_git

#pragma once
// The requests on ipc.sock whose subsystems this build does not have yet (computer use).
// They answer as a service that is off: a call is refused.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::ipc {

// The reply line's JSON for such a request, or nothing when `op` is not one of them (also for
// a "computer" line that does not read as a computer request: it goes on to later families).
std::optional<std::string> stand_in_reply(std::string_view op, bool reads_as_computer);

}  // namespace pellakin::ipc

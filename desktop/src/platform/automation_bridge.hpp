#pragma once
// The browsers' automation bridge: one JSON line each way over
// $XDG_RUNTIME_DIR/corvessa-automation/<bundle id>.sock.
//   {"op":"permission","ask":B}  -> {"status":0 | -1744 | -1743}
//   {"op":"get","path":[["cwin",1],["prop","cTab"],["prop","pURL"]]} -> {"text":"..."} or {"errn":N}
// Only the known browsers' ids name a socket; the folder must be ours and 0700 and the peer our
// own user, else nothing is said. One second per question; a question that may prompt the
// user waits up to two minutes, so a hung bridge never holds a thread for good.
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/src/platform/tracker_platform.hpp"

namespace pellakin::desktop {

// -600 when no bridge listens; none when the answer is missing or not a status.
std::optional<int32_t> bridge_permission_status(const std::string& bundle_id, bool ask);
GetDataReply bridge_get_data(const std::string& bundle_id, const ObjectSpecifier& specifier);
// A bridge accepts a connection: the browser runs.
bool bridge_listening(const std::string& bundle_id);

}  // namespace pellakin::desktop

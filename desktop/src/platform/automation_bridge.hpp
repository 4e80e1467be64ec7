#pragma once
// The browsers' automation bridge: one JSON line each way over
// $XDG_RUNTIME_DIR/corvessa-automation/<bundle id>.sock, one second per question.
//   {"op":"permission"}            -> {"status":0 | -1744 | -1743}   (no socket: not running)
//   {"op":"get","path":["cTab","pURL"]} -> {"text":"..."} or {"errn":N}
// The path names properties from the browser's window 1 inward.
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/platform/tracker_platform.hpp"

namespace pellakin::desktop {

AutomationPermission bridge_permission(const std::string& bundle_id);
// None on any failure, an error answer, an empty text, more than 8192 bytes or bytes that are
// not UTF-8.
std::optional<std::string> bridge_text(const std::string& bundle_id, const std::vector<std::string>& path);

}  // namespace pellakin::desktop

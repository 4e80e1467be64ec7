#pragma once
// The registration text of a global shortcut ("ctrl+alt+space"): modifiers, then one key.
#include <optional>
#include <string_view>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// Nothing when the text names no key or an unknown modifier. Case does not matter.
std::optional<ShortcutEvent> parse_accelerator(std::string_view text);

}  // namespace pellakin::desktop

#pragma once
// Test helper: whether a key with Ctrl and Alt is free on an X display, tried the way another
// program would, by grabbing it on the root window (and letting it go again).
#include <string>

namespace pellakin::desktop::testing {

// False when another client holds the grab (or the display cannot be opened).
bool ctrl_alt_key_is_free(const std::string& display, const std::string& key);

}  // namespace pellakin::desktop::testing

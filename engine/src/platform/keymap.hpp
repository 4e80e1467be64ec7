#pragma once
// `pellakin keymap`: which character each key of the current keyboard layout types, one line per
// key ("{key code}\t{character}\n"). Computer use runs it as a process of its own and reads the
// lines to find the key that types a character.
#include <string>

#include "engine/src/platform/keyboard_layout.hpp"

namespace pellakin::platform {

// The lines for a layout: keys that type exactly one UTF-16 unit that is not a surrogate, a
// control character or white space; dead keys give none.
std::string keymap_lines(const platform::KeyboardLayout& layout);

// Writes the current layout's lines; 1 off the main thread, without a readable layout, or
// when no key types anything.
int print_keymap();

}  // namespace pellakin::platform

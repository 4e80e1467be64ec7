// The engine's "keymap" subcommand on its own, for tests that cannot start the whole engine:
// the same code reads the layout and prints its lines.
#include "engine/src/platform/keymap.hpp"

int main() { return pellakin::platform::print_keymap(); }

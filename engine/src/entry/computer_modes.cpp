// The connector's one-shot host modes.
#include "engine/src/computer/decision_key.hpp"
#include "engine/src/platform/keymap.hpp"
#include "engine/src/entry/modes.hpp"

namespace pellakin::entry {

int keymap_main(const Args&) { return platform::print_keymap(); }

int decisions_set_key_main(const Args& args) { return computer::decisions_set_key_cli(args); }

}  // namespace pellakin::entry

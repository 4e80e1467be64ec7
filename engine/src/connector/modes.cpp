// The connector's one-shot host modes.
#include "engine/src/connector/decision_key.hpp"
#include "engine/src/connector/keymap.hpp"
#include "engine/src/entry/modes.hpp"

namespace pellakin::entry {

int keymap_main(const Args&) { return connector::print_keymap(); }

int decisions_set_key_main(const Args& args) { return connector::decisions_set_key_cli(args); }

}  // namespace pellakin::entry

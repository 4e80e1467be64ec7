// The connector's one-shot host modes.
#include "engine/src/connector/decision_key.hpp"
#include "engine/src/connector/keymap.hpp"
#include "engine/src/serve/modes.hpp"

namespace pellakin::serve {

int keymap_main(const Args&) { return connector::print_keymap(); }

int decisions_set_key_main(const Args& args) { return connector::decisions_set_key_cli(args); }

}  // namespace pellakin::serve

#pragma once
// The voice-cloning commands of the web window: speaking a narration clip in the user's voice
// and the voice packs.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_voice_clone_commands(CommandHub& hub);

}  // namespace pellakin::desktop

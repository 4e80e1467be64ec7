#pragma once
// The idle sweep of the loaded voice: every 15 seconds, the first look 15 seconds after start,
// a voice unused for two minutes is dropped; a busy slot is left for the next look.
#include <memory>

#include "desktop/src/voice/clone/clone_state.hpp"

namespace pellakin::desktop::voice::clone {

// Started once at setup; nobody waits for it and it never ends.
void spawn_voice_clone_setup(std::shared_ptr<VoiceSlot> slot);

}  // namespace pellakin::desktop::voice::clone

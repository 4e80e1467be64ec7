#pragma once
// The idle sweep of the loaded voice: every 15 seconds, the first look 15 seconds after start,
// a voice unused for two minutes is dropped; a busy slot is left for the next look. The same
// look ends a voice-sample take abandoned at its limit.
#include <memory>

#include "desktop/src/voice/clone/clone_state.hpp"

namespace pellakin::desktop::voice::clone {

// A voice-sample take left at its limit for five minutes is stopped and dropped, so a take
// nobody stops cannot keep every later recording refused; true when one was dropped. The
// recorder is stopped outside the recording lock.
bool drop_abandoned_take(VoiceCloneState& state, VoiceClock::time_point now);

// Started once at setup; nobody waits for it and it never ends.
void spawn_voice_clone_setup(std::shared_ptr<VoiceCloneState> state);

}  // namespace pellakin::desktop::voice::clone

#pragma once
// The tray window's voice-note commands: start or stop a note, save the reviewed draft, discard
// it, cancel a running recording.
#include "desktop/src/commands/hub.hpp"
#include "desktop/src/voice/voice_link.hpp"

namespace pellakin::desktop::voice {

// Takes the draft out (project hint cleared, voice_draft.json removed, voice-changed sent).
std::optional<Draft> discard_voice_draft(const VoiceLink& link);

}  // namespace pellakin::desktop::voice

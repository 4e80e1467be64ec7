#pragma once
// The tray window's voice-note commands: start or stop a note, save the reviewed draft, discard
// it, cancel a running recording.
#include "desktop/src/commands/hub.hpp"
#include "desktop/src/voice/control/voice_link.hpp"

namespace pellakin::desktop::voice {

// Bodies of the command table's rows.
rt::Task<Result<Json>> voice_save_command(CommandInputs in);
Result<Json> voice_discard_command(const CommandInputs& in);
rt::Task<Result<Json>> voice_cancel_command(CommandInputs in);
rt::Task<Result<Json>> voice_toggle_note_command(CommandInputs in);

// Takes the draft out (project hint cleared, voice_draft.json removed, voice-changed sent).
std::optional<Draft> discard_voice_draft(const VoiceLink& link);

}  // namespace pellakin::desktop::voice

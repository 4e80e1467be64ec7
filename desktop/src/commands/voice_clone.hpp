#pragma once
// The voice-cloning commands of the web window: speaking a narration clip in the user's voice
// and the voice packs.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
rt::Task<Result<Json>> voice_speak_command(CommandInputs in);
rt::Task<Result<Json>> voice_pack_command(CommandInputs in);
rt::Task<Result<Json>> voice_profile_status_command(CommandInputs in);
rt::Task<Result<Json>> voice_profile_record_command(CommandInputs in);
rt::Task<Result<Json>> voice_profile_delete_command(CommandInputs in);

}  // namespace pellakin::desktop

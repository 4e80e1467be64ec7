#pragma once
// The video editor's transcription of one project medium.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

rt::Task<Result<Json>> video_transcribe_command(CommandInputs in);

}  // namespace pellakin::desktop

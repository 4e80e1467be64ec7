#pragma once
// The tray's voice settings and the removal of a downloaded speech model.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
Result<Json> voice_status_command(const CommandInputs& in);
Result<Json> voice_model_download_command(const CommandInputs& in);
Result<Json> voice_clear_error_command(const CommandInputs& in);
Result<Json> voice_model_cancel_command(const CommandInputs& in);
Result<Json> voice_set_settings_command(const CommandInputs& in);
Result<Json> voice_model_delete_command(const CommandInputs& in);
Result<Json> video_speech_status_command(const CommandInputs& in);
Result<Json> video_speech_setup_command(const CommandInputs& in);

}  // namespace pellakin::desktop

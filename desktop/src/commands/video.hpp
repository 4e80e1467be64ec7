#pragma once
// The video commands of the web window that work on a project's files.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
rt::Task<Result<Json>> video_status_command(CommandInputs in);
rt::Task<Result<Json>> video_import_command(CommandInputs in);
rt::Task<Result<Json>> video_media_bytes_command(CommandInputs in);
rt::Task<Result<Json>> video_media_present_command(CommandInputs in);
rt::Task<Result<Json>> video_delete_project_files_command(CommandInputs in);
rt::Task<Result<Json>> video_restore_from_drive_command(CommandInputs in);
rt::Task<Result<Json>> video_reveal_command(CommandInputs in);

}  // namespace pellakin::desktop

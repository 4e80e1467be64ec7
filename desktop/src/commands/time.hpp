#pragma once
// The tray's time-tracking commands: the status, and switching tracking on and off.
#include <memory>

#include "desktop/src/commands/hub.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
Result<Json> time_status_command(const CommandInputs& in);
Result<Json> time_set_enabled_command(const CommandInputs& in);
Result<Json> time_pause_command(const CommandInputs& in);
Result<Json> time_resume_command(const CommandInputs& in);
Result<Json> time_set_browser_command(const CommandInputs& in);
Result<Json> time_set_documents_consent_command(const CommandInputs& in);
Result<Json> time_set_project_map_command(const CommandInputs& in);
Result<Json> time_set_sync_command(const CommandInputs& in);
Result<Json> time_set_support_presence_command(const CommandInputs& in);
Result<Json> time_sync_status_command(const CommandInputs& in);
Result<Json> time_sync_now_command(const CommandInputs& in);
Result<Json> time_grant_accessibility_command(const CommandInputs& in);
Result<Json> time_open_settings_command(const CommandInputs& in);

// The tracker of the application state behind a time command, or the command's refusal.
Result<std::shared_ptr<tracker::TrackerHandle>> tracker_of(const CommandInputs& in);

}  // namespace pellakin::desktop

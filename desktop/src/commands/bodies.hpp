#pragma once
// The bodies that the command table's rows name, by their form and then by the file that holds
// them. Each is the whole of its command once the hub has read the call's states and arguments.
#include "desktop/src/commands/command_inputs.hpp"

namespace pellakin::desktop {

// Plain bodies answer at once: on the calling thread for hub and sync rows, on the blocking pool
// for async rows.
// app.cpp
Result<Json> app_info_command(const CommandInputs& in);
Result<Json> auth_status_command(const CommandInputs& in);
Result<Json> open_main_command(const CommandInputs& in);
Result<Json> start_sign_in_command(const CommandInputs& in);
Result<Json> open_capture_command(const CommandInputs& in);
Result<Json> close_capture_command(const CommandInputs& in);
// account.cpp
Result<Json> get_settings_command(const CommandInputs& in);
Result<Json> set_settings_command(const CommandInputs& in);
Result<Json> queue_status_command(const CommandInputs& in);
Result<Json> queue_retry_command(const CommandInputs& in);
Result<Json> queue_discard_command(const CommandInputs& in);
// capture.cpp
Result<Json> parse_capture_command(const CommandInputs& in);
// update.cpp
Result<Json> update_status_command(const CommandInputs& in);
Result<Json> update_install_command(const CommandInputs& in);
// voice.cpp
Result<Json> voice_status_command(const CommandInputs& in);
Result<Json> voice_model_download_command(const CommandInputs& in);
Result<Json> voice_clear_error_command(const CommandInputs& in);
Result<Json> voice_model_cancel_command(const CommandInputs& in);
Result<Json> voice_set_settings_command(const CommandInputs& in);
Result<Json> voice_model_delete_command(const CommandInputs& in);
Result<Json> video_speech_status_command(const CommandInputs& in);
Result<Json> video_speech_setup_command(const CommandInputs& in);
// time.cpp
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
// time_day.cpp
Result<Json> time_today_command(const CommandInputs& in);
Result<Json> time_local_projects_command(const CommandInputs& in);
Result<Json> time_agents_command(const CommandInputs& in);
// time_permissions.cpp
Result<Json> time_permissions_command(const CommandInputs& in);
// dev_sites.cpp
Result<Json> dev_sites_status_command(const CommandInputs& in);
Result<Json> dev_sites_add_command(const CommandInputs& in);
Result<Json> dev_sites_remove_command(const CommandInputs& in);
// deploy.cpp
Result<Json> deploy_command_list_command(const CommandInputs& in);
Result<Json> deploy_command_save_command(const CommandInputs& in);
Result<Json> deploy_command_remove_command(const CommandInputs& in);
Result<Json> deploy_command_github_command(const CommandInputs& in);
Result<Json> deploy_command_github_page_command(const CommandInputs& in);
// video_capture.cpp
Result<Json> video_capture_permissions_command(const CommandInputs& in);
Result<Json> video_capture_sources_command(const CommandInputs& in);

// Tasks answer when they end.
// capture.cpp
rt::Task<Result<Json>> capture_command(CommandInputs in);
// notifications.cpp
rt::Task<Result<Json>> recent_notifications_command(CommandInputs in);
rt::Task<Result<Json>> open_notification_command(CommandInputs in);
rt::Task<Result<Json>> list_projects_command(CommandInputs in);
rt::Task<Result<Json>> sign_out_command(CommandInputs in);
// update.cpp
rt::Task<Result<Json>> update_check_command(CommandInputs in);
// time_focus.cpp
rt::Task<Result<Json>> focus_start_command(CommandInputs in);
rt::Task<Result<Json>> focus_complete_command(CommandInputs in);
rt::Task<Result<Json>> focus_abandon_command(CommandInputs in);
rt::Task<Result<Json>> focus_status_command(CommandInputs in);
rt::Task<Result<Json>> focus_tasks_command(CommandInputs in);
// time_permissions.cpp
rt::Task<Result<Json>> time_ask_browser_command(CommandInputs in);
// deploy.cpp
rt::Task<Result<Json>> deploy_command_pick_program_command(CommandInputs in);
// video_capture.cpp
rt::Task<Result<Json>> video_capture_reset_permissions_command(CommandInputs in);
// video_recording.cpp
rt::Task<Result<Json>> video_capture_start_command(CommandInputs in);
rt::Task<Result<Json>> video_capture_stop_command(CommandInputs in);
rt::Task<Result<Json>> video_capture_status_command(CommandInputs in);
// video.cpp
rt::Task<Result<Json>> video_status_command(CommandInputs in);
rt::Task<Result<Json>> video_import_command(CommandInputs in);
rt::Task<Result<Json>> video_media_bytes_command(CommandInputs in);
rt::Task<Result<Json>> video_media_present_command(CommandInputs in);
rt::Task<Result<Json>> video_delete_project_files_command(CommandInputs in);
rt::Task<Result<Json>> video_restore_from_drive_command(CommandInputs in);
rt::Task<Result<Json>> video_reveal_command(CommandInputs in);
// video_editing.cpp
rt::Task<Result<Json>> video_proxy_command(CommandInputs in);
rt::Task<Result<Json>> video_thumbs_command(CommandInputs in);
rt::Task<Result<Json>> video_still_command(CommandInputs in);
rt::Task<Result<Json>> video_faces_command(CommandInputs in);
rt::Task<Result<Json>> video_clean_audio_command(CommandInputs in);
rt::Task<Result<Json>> video_ocr_scan_command(CommandInputs in);
// video_render.cpp
rt::Task<Result<Json>> video_render_local_command(CommandInputs in);
rt::Task<Result<Json>> video_render_status_command(CommandInputs in);
// video_transcribe.cpp
rt::Task<Result<Json>> video_transcribe_command(CommandInputs in);
// voice_clone.cpp
rt::Task<Result<Json>> voice_speak_command(CommandInputs in);
rt::Task<Result<Json>> voice_pack_command(CommandInputs in);
rt::Task<Result<Json>> voice_profile_status_command(CommandInputs in);
rt::Task<Result<Json>> voice_profile_record_command(CommandInputs in);
rt::Task<Result<Json>> voice_profile_delete_command(CommandInputs in);

namespace voice {

// voice_notes.cpp
Result<Json> voice_discard_command(const CommandInputs& in);
rt::Task<Result<Json>> voice_save_command(CommandInputs in);
rt::Task<Result<Json>> voice_cancel_command(CommandInputs in);
rt::Task<Result<Json>> voice_toggle_note_command(CommandInputs in);

}  // namespace voice

}  // namespace pellakin::desktop
